// UTS #46 ToASCII for the host parser. ICU does the mapping, the normalisation, the
// validity criteria, the joiner rules and Punycode; the Bidi rule is applied here, because
// ICU 72 applies it to every label of a domain that holds right-to-left text, digit-only
// labels included, where browsers accept "1.<Arabic letter>".
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/url_internal.h"

namespace bc::url::detail {
namespace {

constexpr uint32_t k_options =
    UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_CONTEXTJ;

// What ICU reports that the URL rules do not ask for: hyphen placement (CheckHyphens off),
// label and name lengths and empty labels (VerifyDnsLength off).
constexpr uint32_t k_ignored_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU's converter is immutable once made and safe to share between threads.
const UIDNA* converter() {
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(k_options, &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return idna;
}

using NameFunction = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*,
                                 UErrorCode*);

struct Converted {
    std::string text;
    uint32_t errors = 0;
};

std::optional<Converted> convert(NameFunction function, std::string_view name) {
    const UIDNA* idna = converter();
    if (!idna || name.size() > INT32_MAX / 4) return std::nullopt;
    Converted out;
    out.text.resize(name.size() * 2 + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length =
            function(idna, name.data(), static_cast<int32_t>(name.size()), out.text.data(),
                     static_cast<int32_t>(out.text.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.text.resize(static_cast<size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        out.text.resize(static_cast<size_t>(length));
        out.errors = info.errors;
        return out;
    }
    return std::nullopt;
}

std::vector<UCharDirection> directions_of(std::string_view label) {
    std::vector<UCharDirection> directions;
    const auto* bytes = reinterpret_cast<const uint8_t*>(label.data());
    const auto length = static_cast<int32_t>(label.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        directions.push_back(c < 0 ? U_OTHER_NEUTRAL : u_charDirection(c));
    }
    return directions;
}

bool is_rtl(UCharDirection d) {
    return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER;
}

bool is_ascii_digits(std::string_view label) {
    for (char c : label) {
        if (c < '0' || c > '9') return false;
    }
    return !label.empty();
}

// The six conditions of RFC 5893 section 2 for one non-empty label.
bool satisfies_bidi_rule(const std::vector<UCharDirection>& d) {
    const UCharDirection first = d.front();
    const bool rtl = first == U_RIGHT_TO_LEFT || first == U_RIGHT_TO_LEFT_ARABIC;
    if (!rtl && first != U_LEFT_TO_RIGHT) return false;

    size_t end = d.size();
    while (end > 0 && d[end - 1] == U_DIR_NON_SPACING_MARK) --end;
    if (end == 0) return false;
    const UCharDirection last = d[end - 1];

    bool has_en = false, has_an = false;
    for (UCharDirection c : d) {
        has_en = has_en || c == U_EUROPEAN_NUMBER;
        has_an = has_an || c == U_ARABIC_NUMBER;
        const bool shared = c == U_EUROPEAN_NUMBER || c == U_EUROPEAN_NUMBER_SEPARATOR ||
                            c == U_COMMON_NUMBER_SEPARATOR || c == U_EUROPEAN_NUMBER_TERMINATOR ||
                            c == U_OTHER_NEUTRAL || c == U_BOUNDARY_NEUTRAL ||
                            c == U_DIR_NON_SPACING_MARK;
        const bool allowed =
            shared ||
            (rtl ? (c == U_RIGHT_TO_LEFT || c == U_RIGHT_TO_LEFT_ARABIC || c == U_ARABIC_NUMBER)
                 : c == U_LEFT_TO_RIGHT);
        if (!allowed) return false;
    }
    if (rtl) {
        if (has_en && has_an) return false;
        return last == U_RIGHT_TO_LEFT || last == U_RIGHT_TO_LEFT_ARABIC ||
               last == U_EUROPEAN_NUMBER || last == U_ARABIC_NUMBER;
    }
    return last == U_LEFT_TO_RIGHT || last == U_EUROPEAN_NUMBER;
}

// CheckBidi over the Unicode form of the domain: in a domain with right-to-left text every
// non-empty label must satisfy the Bidi rule, except a label of ASCII digits alone.
bool passes_bidi_check(std::string_view unicode_domain) {
    std::vector<std::string_view> labels;
    size_t start = 0;
    while (true) {
        const size_t dot = unicode_domain.find('.', start);
        labels.push_back(unicode_domain.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    std::vector<std::vector<UCharDirection>> directions;
    bool bidi_domain = false;
    for (std::string_view label : labels) {
        directions.push_back(directions_of(label));
        for (UCharDirection d : directions.back()) bidi_domain = bidi_domain || is_rtl(d);
    }
    if (!bidi_domain) return true;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (labels[i].empty() || is_ascii_digits(labels[i])) continue;
        if (!satisfies_bidi_rule(directions[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
    auto ascii = convert(uidna_nameToASCII_UTF8, domain);
    if (!ascii || (ascii->errors & ~k_ignored_errors) != 0) return std::nullopt;
    // The labels as ToUnicode gives them (mapped, normalised, A-labels decoded) are what
    // the Bidi rule reads.
    const auto unicode = convert(uidna_nameToUnicodeUTF8, domain);
    if (!unicode || !passes_bidi_check(unicode->text)) return std::nullopt;
    return std::move(ascii->text);
}

}  // namespace bc::url::detail
