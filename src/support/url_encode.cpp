// Percent-encoding: the sets the parser uses and the two public encoders.
#include <string>
#include <string_view>

#include "support/url.h"
#include "support/url_internal.h"

namespace bc::url {
namespace detail {
namespace {

constexpr char k_hex[] = "0123456789ABCDEF";

// Writes one byte as "%XX" with capital digits, high nibble first: 0xE9 becomes "%E9".
void append_escaped(std::string& out, unsigned char byte) {
    out += '%';
    out += k_hex[byte >> 4];
    out += k_hex[byte & 0x0F];
}

// Any byte that is not a hexadecimal digit gives -1, which percent_decode reads as the sign to
// copy the '%' through unchanged.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only printable bytes reach these helpers, because in_encode_set settles controls and bytes from
// 0x7F up first; each helper adds to the one before it.
bool in_query_set(unsigned char b) {
    return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}

bool in_path_set(unsigned char b) {
    return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}

bool in_userinfo_set(unsigned char b) {
    // The range '[' to '^' takes in '[', backslash, ']' and '^'.
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
           (b >= '[' && b <= '^') || b == '|';
}

bool in_component_set(unsigned char b) {
    // '$' to '&' covers '$', '%' and '&'.
    return in_userinfo_set(b) || (b >= '$' && b <= '&') || b == '+' || b == ',';
}

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
    // Bytes below 0x20, DEL and every byte from 0x80 are in every set, so the switch only decides
    // printable ASCII.
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case EncodeSet::query:
            return in_query_set(b);
        case EncodeSet::special_query:
            return in_query_set(b) || b == '\'';
        case EncodeSet::path:
            return in_path_set(b);
        case EncodeSet::userinfo:
            return in_userinfo_set(b);
        case EncodeSet::component:
            return in_component_set(b);
        case EncodeSet::form:
            // The apostrophe-to-')' range adds both parentheses, leaving letters, digits and
            // "*-._"; space is in the set, but form_urlencode turns it into '+' first.
            return in_component_set(b) || b == '!' || (b >= '\'' && b <= ')') || b == '~';
    }
    return true;
}

void percent_encode_into(std::string& out, std::string_view bytes, EncodeSet set) {
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (in_encode_set(b, set)) {
            append_escaped(out, b);
        } else {
            out += c;
        }
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' is decoded only when two hexadecimal digits follow it: "A%2Fb" gives "A/b", while
        // "%zz" or a trailing "%4" stays. Decoded bytes are not read again, so "%2541" gives
        // "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace detail

std::string form_urlencode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (c == ' ') {
            out += '+';
        } else if (detail::in_encode_set(b, detail::EncodeSet::form)) {
            detail::append_escaped(out, b);
        } else {
            out += c;
        }
    }
    return out;
}

std::string fragment_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The fragment set leaves '%' alone, so "%41" would decode to "A"; escaping the '%' to
        // give "%2541" is what lets a decode give the text back.
        if (c == '%' || detail::in_encode_set(b, detail::EncodeSet::fragment)) {
            detail::append_escaped(out, b);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace bc::url
