#pragma once
// Web addresses parsed and written the way browsers do (the WHATWG URL rules), and the two
// percent-encoders the shell uses to build its own addresses.
//
// Everything here is pure and may be called from any thread. Input text is UTF-8; byte
// sequences that are not UTF-8 are read as U+FFFD, the way a browser decodes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::url {

// A parsed address. Fields hold the serialised (already percent-encoded) components.
struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised: domain, IPv4, "[IPv6]", opaque host or ""
    std::optional<uint16_t> port;     // absent when not given or the scheme's default
    std::vector<std::string> path;    // segments of a hierarchical path
    std::optional<std::string> opaque_path;  // set instead of `path` for "mailto:x"-style addresses
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The whole address as text.
    std::string href() const;
    // ASCII serialisation of the address's origin; "null" when the origin is opaque.
    std::string origin() const;

    // The getters of the browser URL API.
    std::string protocol() const;       // "https:"
    std::string host_and_port() const;  // the API's `host`: "example.org:8080"
    std::string hostname() const;
    std::string port_text() const;  // the API's `port`: "" or the decimal port
    std::string pathname() const;
    std::string search() const;  // "" or "?query"
    std::string hash() const;    // "" or "#fragment"

    bool has_host() const { return host.has_value(); }
    bool has_opaque_path() const { return opaque_path.has_value(); }
    bool has_credentials() const { return !username.empty() || !password.empty(); }
    // The given port, else the scheme's default port, else nothing.
    std::optional<uint16_t> port_or_default() const;
};

// Parses `input`, resolving it against `base` when one is given. Nothing when the input
// is not a valid address.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// The same with a base given as text; nothing when the base itself does not parse.
std::optional<Url> parse(std::string_view input, std::string_view base);

// application/x-www-form-urlencoded byte serialiser: ASCII letters, digits and "*-._" stay,
// a space becomes "+", every other byte becomes "%XX" with capital hexadecimal digits.
std::string form_urlencode(std::string_view bytes);

// Encodes text for an address fragment so that a URI-component decode gives it back exactly:
// C0 controls, space, '"', '<', '>', '`', '%' and every byte from 0x7F up become "%XX";
// everything else stays.
std::string fragment_encode(std::string_view text);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443,
// "ftp" 21); -1 for every other scheme, "file" included.
int default_port(std::string_view scheme);

}  // namespace bc::url
