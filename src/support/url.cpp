// The basic URL parser (without state override) and the serialisers of the URL rules.
#include "support/url.h"

#include <string>
#include <string_view>

#include "support/url_internal.h"
#include "support/utf8.h"

namespace bc::url {
namespace {

using detail::EncodeSet;
using detail::percent_encode_into;

// at() returns this past the end of the input; -1 lies outside the byte range 0..255, so it never
// equals a real character and every state can test for the end directly.
constexpr int k_eof = -1;

bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
// OR-ing 0x20 maps 'A' (0x41) to 'a' (0x61); only letters are changed, so digits, punctuation and
// bytes from 0x80 up pass through unchanged.
char ascii_lower(int c) {
    return static_cast<char>(is_ascii_alpha(c) ? (c | 0x20) : c);
}

// Compared against the scheme after the scheme state has lowercased it, so "HTTP:" counts as
// special too.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// ASCII-only case-insensitive comparison, so the dot-segment tests accept both "%2e" and "%2E".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) !=
            ascii_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_single_dot_segment(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}

// Four spellings count as "..", e.g. ".%2E" and "%2e." both match.
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Exactly two characters, a letter then ':' or '|', e.g. "C|" or "c:".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// "c:/x" and a bare "c:" qualify; "c:x" does not, because the third character must end the
// segment, start a query or start a fragment.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string preprocess(std::string_view raw) {
    // Bytes up to 0x20 cover all C0 controls and the space, so "  a b\x01" trims to "a b"; spaces
    // inside the text stay.
    size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string cleaned;
    cleaned.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') cleaned += raw[i];
    }
    // Ill-formed UTF-8 reads as U+FFFD, as the Encoding rules decode it.
    return utf8::replace_invalid(cleaned);
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty()) url.path.pop_back();
}

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Holds a private copy of the preprocessed input, a borrowed base that must outlive run(), and the
// URL under construction; m_buffer gathers the scheme, credentials, host, port, path segment or
// query currently being read.
class Parser {
  public:
    Parser(std::string input, const Url* base) : m_input(std::move(input)), m_base(base) {}

    std::optional<Url> run();

  private:
    // Bytes are widened as unsigned char, so a high byte from UTF-8 is 128..255 and never collides
    // with k_eof.
    int at(size_t i) const {
        return i < m_input.size() ? static_cast<unsigned char>(m_input[i]) : k_eof;
    }
    int c() const { return at(m_pointer); }
    // The text after the current character; empty when the pointer is on the last character or
    // beyond it, so starts_with checks need no bounds test.
    std::string_view remaining() const {
        return m_pointer + 1 < m_input.size() ? std::string_view(m_input).substr(m_pointer + 1)
                                              : std::string_view();
    }
    // Unlike remaining(), this includes the current character, which the drive-letter checks need.
    std::string_view rest_from_pointer() const {
        return m_pointer < m_input.size() ? std::string_view(m_input).substr(m_pointer)
                                          : std::string_view();
    }
    bool special() const { return is_special_scheme(m_url.scheme); }
    // Moves the pointer one back; the loop's increment then visits the same place again.
    // The pointer is unsigned, so "before the start" is the wrapped value that the
    // increment turns back into zero.
    void step_back(size_t count = 1) { m_pointer -= count; }

    bool step();  // false: failure

    std::string m_input;
    const Url* m_base;
    Url m_url;
    State m_state = State::scheme_start;
    std::string m_buffer;
    bool m_at_sign_seen = false;
    // Set between '[' and ']' so that the colons of an IPv6 literal do not end the host and start
    // the port.
    bool m_inside_brackets = false;
    bool m_password_token_seen = false;
    size_t m_pointer = 0;
};

// The loop calls step() once more with the pointer at the input's size, so every state sees k_eof
// and can finish. The wrapped value size_t(-1) from step_back at position 0 or a scheme restart is
// also >= size, hence the extra test; the increment then returns it to 0. run() moves m_url out,
// so it can be used only once per Parser.
std::optional<Url> Parser::run() {
    for (m_pointer = 0;; ++m_pointer) {
        if (!step()) return std::nullopt;
        if (m_pointer >= m_input.size() && m_pointer != static_cast<size_t>(-1)) break;
    }
    return std::move(m_url);
}

// Handles the single character at m_pointer according to m_state; states that hand a character on
// call step_back so the next state sees the same character.
bool Parser::step() {
    const int ch = c();
    switch (m_state) {
        case State::scheme_start:
            if (is_ascii_alpha(ch)) {
                m_buffer += ascii_lower(ch);
                m_state = State::scheme;
            } else {
                m_state = State::no_scheme;
                step_back();
            }
            return true;

        // Scheme characters are lowercased as they are collected, so "HTTP:" and "http:" give the
        // same scheme.
        case State::scheme:
            if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
                m_buffer += ascii_lower(ch);
            } else if (ch == ':') {
                m_url.scheme = std::move(m_buffer);
                m_buffer.clear();
                if (m_url.scheme == "file") {
                    m_state = State::file;
                } else if (special() && m_base && m_base->scheme == m_url.scheme) {
                    m_state = State::special_relative_or_authority;
                } else if (special()) {
                    m_state = State::special_authority_slashes;
                } else if (remaining().starts_with('/')) {
                    m_state = State::path_or_authority;
                    ++m_pointer;
                } else {
                    m_url.opaque_path = "";
                    m_state = State::opaque_path;
                }
            } else {
                // Not a scheme after all: start over from the first character.
                m_buffer.clear();
                m_state = State::no_scheme;
                // In "a/b" the '/' is no scheme character, so the pointer wraps to size_t(-1), the
                // increment makes it 0, and the whole input is read again as relative to the base.
                m_pointer = static_cast<size_t>(-1);
            }
            return true;

        case State::no_scheme:
            // With no base, or a base with an opaque path and input not starting with '#', the
            // input cannot be resolved and the parse fails.
            if (!m_base || (m_base->has_opaque_path() && ch != '#')) return false;
            if (m_base->has_opaque_path()) {
                m_url.scheme = m_base->scheme;
                m_url.opaque_path = m_base->opaque_path;
                m_url.query = m_base->query;
                m_url.fragment = "";
                m_state = State::fragment;
            } else if (m_base->scheme != "file") {
                m_state = State::relative;
                step_back();
            } else {
                m_state = State::file;
                step_back();
            }
            return true;

        case State::special_relative_or_authority:
            if (ch == '/' && remaining().starts_with('/')) {
                m_state = State::special_authority_ignore_slashes;
                ++m_pointer;
            } else {
                m_state = State::relative;
                step_back();
            }
            return true;

        case State::path_or_authority:
            if (ch == '/') {
                m_state = State::authority;
            } else {
                m_state = State::path;
                step_back();
            }
            return true;

        // Non-slash input inherits everything from the base. "?x" replaces only the query, "#x"
        // keeps the base's query, any other character drops the query and the last segment, so
        // base path [a,b] with input "c" ends as /a/c. At k_eof the result is the base without its
        // fragment.
        case State::relative:
            m_url.scheme = m_base->scheme;
            if (ch == '/' || (special() && ch == '\\')) {
                m_state = State::relative_slash;
            } else {
                m_url.username = m_base->username;
                m_url.password = m_base->password;
                m_url.host = m_base->host;
                m_url.port = m_base->port;
                m_url.path = m_base->path;
                m_url.query = m_base->query;
                if (ch == '?') {
                    m_url.query = "";
                    m_state = State::query;
                } else if (ch == '#') {
                    m_url.fragment = "";
                    m_state = State::fragment;
                } else if (ch != k_eof) {
                    m_url.query.reset();
                    shorten_path(m_url);
                    m_state = State::path;
                    step_back();
                }
            }
            return true;

        // A single leading slash keeps the base's credentials, host and port but not its path; two
        // slashes start a new authority.
        case State::relative_slash:
            if (special() && (ch == '/' || ch == '\\')) {
                m_state = State::special_authority_ignore_slashes;
            } else if (ch == '/') {
                m_state = State::authority;
            } else {
                m_url.username = m_base->username;
                m_url.password = m_base->password;
                m_url.host = m_base->host;
                m_url.port = m_base->port;
                m_state = State::path;
                step_back();
            }
            return true;

        // Two slashes are skipped when present; otherwise this character is reprocessed, so
        // "http:example.com" still reads example.com as the host.
        case State::special_authority_slashes:
            if (ch == '/' && remaining().starts_with('/')) {
                ++m_pointer;
            } else {
                step_back();
            }
            m_state = State::special_authority_ignore_slashes;
            return true;

        case State::special_authority_ignore_slashes:
            if (ch != '/' && ch != '\\') {
                m_state = State::authority;
                step_back();
            }
            return true;

        // Gathers the whole authority in m_buffer; at each '@' the buffer is split at its first
        // ':' into username and password, each byte percent-encoded with the userinfo set.
        case State::authority:
            if (ch == '@') {
                // An earlier '@' belongs to the credentials. Writing it straight to the
                // field it goes to keeps this linear where re-reading it would not be.
                if (m_at_sign_seen) {
                    (m_password_token_seen ? m_url.password : m_url.username) += "%40";
                }
                m_at_sign_seen = true;
                for (char b : m_buffer) {
                    if (b == ':' && !m_password_token_seen) {
                        m_password_token_seen = true;
                        continue;
                    }
                    std::string& target = m_password_token_seen ? m_url.password : m_url.username;
                    percent_encode_into(target, std::string_view(&b, 1), EncodeSet::userinfo);
                }
                m_buffer.clear();
            } else if (ch == k_eof || ch == '/' || ch == '?' || ch == '#' ||
                       (special() && ch == '\\')) {
                if (m_at_sign_seen && m_buffer.empty()) return false;
                step_back(m_buffer.size() + 1);
                m_buffer.clear();
                m_state = State::host;
            } else {
                m_buffer += static_cast<char>(ch);
            }
            return true;

        case State::host:
            if (ch == ':' && !m_inside_brackets) {
                if (m_buffer.empty()) return false;
                auto host = detail::parse_host(m_buffer, !special());
                if (!host) return false;
                m_url.host = std::move(*host);
                m_buffer.clear();
                m_state = State::port;
            } else if (ch == k_eof || ch == '/' || ch == '?' || ch == '#' ||
                       (special() && ch == '\\')) {
                step_back();
                if (special() && m_buffer.empty()) return false;
                auto host = detail::parse_host(m_buffer, !special());
                if (!host) return false;
                m_url.host = std::move(*host);
                m_buffer.clear();
                m_state = State::path_start;
            } else {
                if (ch == '[') m_inside_brackets = true;
                if (ch == ']') m_inside_brackets = false;
                m_buffer += static_cast<char>(ch);
            }
            return true;

        // Only digits are allowed; anything else, as in "h:8a", fails. The overflow test runs
        // after each digit, so "65536" fails on its last digit while "00080" is 80.
        case State::port:
            if (is_ascii_digit(ch)) {
                m_buffer += static_cast<char>(ch);
            } else if (ch == k_eof || ch == '/' || ch == '?' || ch == '#' ||
                       (special() && ch == '\\')) {
                if (!m_buffer.empty()) {
                    uint32_t port = 0;
                    for (char d : m_buffer) {
                        port = port * 10 + static_cast<uint32_t>(d - '0');
                        if (port > 65535) return false;
                    }
                    if (static_cast<int>(port) == default_port(m_url.scheme)) {
                        m_url.port.reset();
                    } else {
                        m_url.port = static_cast<uint16_t>(port);
                    }
                    m_buffer.clear();
                }
                m_state = State::path_start;
                step_back();
            } else {
                return false;
            }
            return true;

        case State::file:
            m_url.scheme = "file";
            m_url.host = "";
            if (ch == '/' || ch == '\\') {
                m_state = State::file_slash;
            } else if (m_base && m_base->scheme == "file") {
                m_url.host = m_base->host;
                m_url.path = m_base->path;
                m_url.query = m_base->query;
                if (ch == '?') {
                    m_url.query = "";
                    m_state = State::query;
                } else if (ch == '#') {
                    m_url.fragment = "";
                    m_state = State::fragment;
                } else if (ch != k_eof) {
                    m_url.query.reset();
                    if (!starts_with_windows_drive_letter(rest_from_pointer())) {
                        shorten_path(m_url);
                    } else {
                        m_url.path.clear();
                    }
                    m_state = State::path;
                    step_back();
                }
            } else {
                m_state = State::path;
                step_back();
            }
            return true;

        case State::file_slash:
            if (ch == '/' || ch == '\\') {
                m_state = State::file_host;
            } else {
                if (m_base && m_base->scheme == "file") {
                    m_url.host = m_base->host;
                    if (!starts_with_windows_drive_letter(rest_from_pointer()) &&
                        !m_base->path.empty() &&
                        is_normalized_windows_drive_letter(m_base->path[0])) {
                        m_url.path.push_back(m_base->path[0]);
                    }
                }
                m_state = State::path;
                step_back();
            }
            return true;

        case State::file_host:
            if (ch == k_eof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                step_back();
                if (is_windows_drive_letter(m_buffer)) {
                    // A drive letter is no host: the buffer carries on into the path.
                    m_state = State::path;
                } else if (m_buffer.empty()) {
                    m_url.host = "";
                    m_state = State::path_start;
                } else {
                    auto host = detail::parse_host(m_buffer, false);
                    if (!host) return false;
                    if (*host == "localhost") host->clear();
                    m_url.host = std::move(*host);
                    m_buffer.clear();
                    m_state = State::path_start;
                }
            } else {
                m_buffer += static_cast<char>(ch);
            }
            return true;

        // Special schemes always enter the path and consume one leading slash or backslash; a
        // non-special scheme with nothing left keeps an empty path.
        case State::path_start:
            if (special()) {
                m_state = State::path;
                if (ch != '/' && ch != '\\') step_back();
            } else if (ch == '?') {
                m_url.query = "";
                m_state = State::query;
            } else if (ch == '#') {
                m_url.fragment = "";
                m_state = State::fragment;
            } else if (ch != k_eof) {
                m_state = State::path;
                if (ch != '/') step_back();
            }
            return true;

        // A segment ends at '/', at '\\' for special schemes, at '?', '#' or k_eof. ".." removes
        // one segment and, at the end, adds an empty one, so "/a/b/.." becomes "/a/"; "." followed
        // by a slash adds nothing.
        case State::path:
            if (ch == k_eof || ch == '/' || (special() && ch == '\\') || ch == '?' || ch == '#') {
                const bool slash = ch == '/' || (special() && ch == '\\');
                if (is_double_dot_segment(m_buffer)) {
                    shorten_path(m_url);
                    if (!slash) m_url.path.emplace_back();
                } else if (is_single_dot_segment(m_buffer) && !slash) {
                    m_url.path.emplace_back();
                } else if (!is_single_dot_segment(m_buffer)) {
                    // In a file URL the first segment "C|" is stored as "C:".
                    if (m_url.scheme == "file" && m_url.path.empty() &&
                        is_windows_drive_letter(m_buffer)) {
                        m_buffer[1] = ':';
                    }
                    m_url.path.push_back(std::move(m_buffer));
                }
                m_buffer.clear();
                if (ch == '?') {
                    m_url.query = "";
                    m_state = State::query;
                } else if (ch == '#') {
                    m_url.fragment = "";
                    m_state = State::fragment;
                }
            } else {
                const char b = static_cast<char>(ch);
                percent_encode_into(m_buffer, std::string_view(&b, 1), EncodeSet::path);
            }
            return true;

        // Opaque-path bytes are encoded with the C0-control set; '?' and '#' still start the query
        // and fragment.
        case State::opaque_path:
            if (ch == '?') {
                m_url.query = "";
                m_state = State::query;
            } else if (ch == '#') {
                m_url.fragment = "";
                m_state = State::fragment;
            } else if (ch == ' ') {
                // A space just before the query or fragment would end the path once they
                // are gone, and the address would no longer read back as itself.
                const std::string_view next = remaining();
                const bool before_query_or_fragment =
                    next.starts_with('?') || next.starts_with('#');
                *m_url.opaque_path += before_query_or_fragment ? "%20" : " ";
            } else if (ch != k_eof) {
                const char b = static_cast<char>(ch);
                percent_encode_into(*m_url.opaque_path, std::string_view(&b, 1),
                                    EncodeSet::c0_control);
            }
            return true;

        // The query is collected whole and encoded once at its end, with the special-query set for
        // special schemes and the query set otherwise.
        case State::query:
            if (ch == '#' || ch == k_eof) {
                percent_encode_into(*m_url.query, m_buffer,
                                    special() ? EncodeSet::special_query : EncodeSet::query);
                m_buffer.clear();
                if (ch == '#') {
                    m_url.fragment = "";
                    m_state = State::fragment;
                }
            } else {
                m_buffer += static_cast<char>(ch);
            }
            return true;

        case State::fragment:
            if (ch != k_eof) {
                const char b = static_cast<char>(ch);
                percent_encode_into(*m_url.fragment, std::string_view(&b, 1), EncodeSet::fragment);
            }
            return true;
    }
    // Every State value returns inside the switch; reaching here counts as failure.
    return false;
}

}  // namespace

// Schemes with no default port, file and all non-special ones, give -1, which no parsed port can
// equal.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

// base may be null; then only absolute input, or no_scheme input with a base, succeeds.
std::optional<Url> parse(std::string_view input, const Url* base) {
    return Parser(preprocess(input), base).run();
}

// The base text is parsed without a base of its own; if it fails, the whole parse fails.
std::optional<Url> parse(std::string_view input, std::string_view base) {
    auto parsed_base = parse(base);
    if (!parsed_base) return std::nullopt;
    return parse(input, &*parsed_base);
}

std::optional<uint16_t> Url::port_or_default() const {
    if (port) return port;
    const int fallback = default_port(scheme);
    if (fallback < 0) return std::nullopt;
    return static_cast<uint16_t>(fallback);
}

std::string Url::protocol() const {
    return scheme + ":";
}

// No host and an empty host both read as "".
std::string Url::hostname() const {
    return host.value_or("");
}

std::string Url::host_and_port() const {
    if (!host) return "";
    if (!port) return *host;
    return *host + ":" + std::to_string(*port);
}

std::string Url::port_text() const {
    return port ? std::to_string(*port) : "";
}

// Each segment is preceded by '/', so [a, ""] gives "/a/" and an empty path gives "".
std::string Url::pathname() const {
    if (opaque_path) return *opaque_path;
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::search() const {
    return query && !query->empty() ? "?" + *query : "";
}

std::string Url::hash() const {
    return fragment && !fragment->empty() ? "#" + *fragment : "";
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += host_and_port();
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // Without this, "web+demo:/.//not-a-host/" would read back with a host.
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// A blob URL takes the origin of the URL in its path, parsed without a base, and only when that is
// http or https; file and every other scheme give "null".
std::string Url::origin() const {
    if (scheme == "blob") {
        auto inner = parse(pathname());
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return "null";
    }
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
        scheme == "ftp") {
        return scheme + "://" + host_and_port();
    }
    return "null";
}

}  // namespace bc::url
