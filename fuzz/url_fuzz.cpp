// Parses arbitrary bytes as an address, with and without a base, and checks that the
// serialisation is ASCII and reads back as itself. Also checks that both encoders give
// ASCII that percent-decodes to the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/url.h"

namespace {

// Texts are printed with their lengths so embedded NULs do not cut them short; abort makes the
// fuzzer keep the input.
void fail(const char* what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()),
                 a.data(), static_cast<int>(b.size()), b.data());
    std::abort();
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Only uppercase hex counts, so a lowercase escape stays literal and fails the comparison.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes "A"; a trailing "%" or "%4" without two hex digits after it is copied as it is.
std::string decode(std::string_view text, bool plus_is_space) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (plus_is_space && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// An address that does not parse is allowed; one that does must serialise to ASCII and reparse,
// with no base, to the same href.
void check_round_trip(const std::optional<bc::url::Url>& url) {
    if (!url) return;
    const std::string href = url->href();
    if (!is_ascii(href)) fail("href is not ASCII", href, "");
    (void)url->origin();
    const auto again = bc::url::parse(href);
    if (!again) fail("href does not parse again", href, "");
    if (again->href() != href) fail("href changes when parsed again", href, again->href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const size_t nul = bytes.find('\0');
    if (nul != std::string_view::npos) {
        // "input NUL base": resolve against a base taken from the input too.
        const auto base = bc::url::parse(bytes.substr(nul + 1));
        check_round_trip(base);
        // The first part is resolved only when the base after the NUL parses.
        if (base) check_round_trip(bc::url::parse(bytes.substr(0, nul), &*base));
    } else {
        check_round_trip(bc::url::parse(bytes));
        // Parsed once per process and dereferenced without a check.
        static const auto fixed_base = bc::url::parse("http://example.org/foo/bar");
        check_round_trip(bc::url::parse(bytes, &*fixed_base));
    }

    const std::string fragment = bc::url::fragment_encode(bytes);
    // Fragment encoding leaves "+" as a literal, so plus_is_space is off here and on for the form
    // check.
    if (!is_ascii(fragment) || decode(fragment, false) != bytes) {
        fail("fragment_encode does not decode back", bytes, fragment);
    }
    const std::string form = bc::url::form_urlencode(bytes);
    if (!is_ascii(form) || decode(form, true) != bytes) {
        fail("form_urlencode does not decode back", bytes, form);
    }
    return 0;
}
