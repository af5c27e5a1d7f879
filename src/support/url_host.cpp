// The host parser: domains (UTS #46 through support/url_idna.cpp), IPv4, IPv6 and opaque
// hosts, each turned straight into its serialisation.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/url_internal.h"
#include "support/utf8.h"

namespace bc::url::detail {
namespace {

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_digit(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Callers pass only bytes that is_ascii_hex has accepted.
    return c - 'A' + 10;
}

char ascii_lower(char c) {
    // Only ASCII letters change; bytes from 0x80 stay as they are.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool is_forbidden_host_code_point(unsigned char c) {
    // The length is given because the list starts with a NUL byte, which would otherwise end the
    // literal at once.
    static constexpr std::string_view forbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Empty parts are kept: "a..b." gives "a", "", "b", "". Even an empty input gives one part, so
// callers may call back() without a check.
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x").
// Values beyond 32 bits saturate; every caller rejects them anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    // After its prefix a part may be empty: "0x" alone is 0, "010" is octal 8, and "09" fails
    // because 9 is no octal digit.
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = hex_digit(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
        // Clamping to 2^32 keeps the next multiply from overflowing, and 2^32 is at or above every
        // limit in parse_ipv4, so the number is still rejected there.
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;
    }
    return value;
}

// One trailing dot is ignored, so "1.2.3.4." looks at "4". The last label counts when it is all
// digits or parses as an IPv4 number, as "0x1f" does; "foo" does not.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_ascii_digit(c);
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    // A single trailing dot is allowed, as in ends_in_a_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // Every number but the last must fit in one byte.
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out += '.';
    }
    return out;
}

// The byte at `i`, or -1 past the end.
int byte_at(std::string_view input, size_t i) {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
}

// The dotted IPv4 address that may end an IPv6 address, from `p` to the end: its four
// numbers fill the two pieces from `piece_index` on, which then moves past them. False unless
// it is four decimal numbers, each at most 255 and without a leading zero.
bool parse_ipv4_in_ipv6(std::string_view input, size_t p, std::array<uint16_t, 8>& address,
                        size_t& piece_index) {
    // Four numbers need two free pieces, so the address must start at index 6 or earlier.
    if (piece_index > 6) return false;
    int numbers_seen = 0;
    while (byte_at(input, p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
            // A dot is accepted only between numbers, and at most three of them.
            if (byte_at(input, p) == '.' && numbers_seen < 4) {
                ++p;
            } else {
                return false;
            }
        }
        if (byte_at(input, p) == -1 || !is_ascii_digit(input[p])) return false;
        while (byte_at(input, p) != -1 && is_ascii_digit(input[p])) {
            const unsigned number = static_cast<unsigned>(input[p] - '0');
            if (!ipv4_piece) {
                ipv4_piece = number;
            } else if (*ipv4_piece == 0) {
                // A leading zero is refused: "0" is accepted but "01" is not.
                return false;
            } else {
                ipv4_piece = *ipv4_piece * 10 + number;
            }
            if (*ipv4_piece > 255) return false;
            ++p;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
    }
    return numbers_seen == 4;
}

// Moves the pieces written after "::" (from `compress` up to `piece_index`) to the end of
// the address; the zeros they leave behind are what "::" stands for.
void expand_compression(std::array<uint16_t, 8>& address, size_t compress, size_t piece_index) {
    // With "1::2" the pieces read are [1, 2, 0...], compress is 1 and piece_index is 2; one swap
    // moves the 2 into piece 7, leaving six zeros between.
    size_t swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
        std::swap(address[piece_index], address[compress + swaps - 1]);
        --piece_index;
        --swaps;
    }
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<uint16_t, 8> address{};
    size_t piece_index = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    auto at = [&](size_t i) { return byte_at(input, i); };

    // A leading colon must begin "::"; compress then points at piece 1, the first piece written
    // after it.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return std::nullopt;
        // A colon at this point is the second of a "::", since a single colon after a piece has
        // already been consumed; a second "::" fails, as ":::" does.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        // At most four hex digits: in "12345" the fifth digit is left unread and then fails as an
        // unexpected byte.
        while (length < 4 && at(p) != -1 && is_ascii_hex(input[p])) {
            value = value * 16 + static_cast<unsigned>(hex_digit(input[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            if (!parse_ipv4_in_ipv6(input, p - length, address, piece_index)) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single trailing colon, as in "1:", fails.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        expand_compression(address, *compress, piece_index);
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialise_ipv6(const std::array<uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<size_t> compress;
    // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison keeps
    // the first of equal runs: [1,0,0,2,0,0,3,4] gives "[1::2:0:0:3:4]".
    size_t best = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > best) {
            best = end - i;
            compress = i;
        }
        i = end;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (size_t i = 0; i < 8; ++i) {
        // The zeros of the compressed run are skipped; the next non-zero piece ends the skip.
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // At index 0 no separator precedes the run, so both colons are written here; otherwise
            // the previous piece already wrote one. [1,0,0,0,0,0,0,0] gives "[1::]".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (address[i] >> shift) & 0xF;
            // Leading zero digits are dropped, but the last digit is always written, so a zero
            // piece prints as "0".
            if (digit != 0 || started || shift == 0) {
                out += hex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string out;
    // Only bytes below 0x20, DEL and bytes from 0x80 are escaped; '%' and other printable bytes
    // stay as given.
    percent_encode_into(out, input, EncodeSet::c0_control);
    return out;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    if (is_ascii(domain)) {
        // An ASCII domain is only lower-cased, whatever UTS #46 would say of its "xn--"
        // labels: browsers keep such hosts, and sites depend on it.
        result.reserve(domain.size());
        for (char c : domain) result += ascii_lower(c);
    } else {
        // Decoding a host replaces ill-formed UTF-8 with U+FFFD, which UTS #46 refuses.
        if (!utf8::valid(domain)) return std::nullopt;
        auto converted = uts46_to_ascii(domain);
        if (!converted) return std::nullopt;
        result = std::move(*converted);
    }
    // An empty host fails here, whichever path produced it.
    if (result.empty()) return std::nullopt;
    for (char c : result) {
        // The check runs after percent-decoding, so "ex%25ample" fails on the decoded '%'.
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return result;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialise_ipv6(*address);
    }
    if (is_opaque) return parse_opaque_host(input);
    // Decoding comes first, so "EX%41mple" becomes "EXAmple" and then "example".
    const std::string domain = percent_decode(input);
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return std::nullopt;
    // A host whose last label is numeric must be a valid IPv4 address and does not fall back to a
    // domain: "foo.09" fails because "foo" is no IPv4 number.
    if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
    return ascii_domain;
}

}  // namespace bc::url::detail
