#pragma once
// Pieces shared by the URL parser's files: percent-encode sets and the host parser.
// Not part of the public interface; include "support/url.h" instead.
#include <optional>
#include <string>
#include <string_view>

namespace bc::url::detail {

// The percent-encode sets of the URL rules, each a superset of the one before it
// (the special-query set excepted, which only adds '\'' to the query set).
enum class EncodeSet {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
    component,
    form,
};

bool in_encode_set(unsigned char byte, EncodeSet set);
// Appends `bytes` to `out`, each byte of the set written as "%XX".
void percent_encode_into(std::string& out, std::string_view bytes, EncodeSet set);
// Decodes every "%XX" with two hexadecimal digits; other bytes stay as they are.
std::string percent_decode(std::string_view text);

// Parses a host and gives its serialisation: a lower-case ASCII domain, a dotted IPv4
// address, "[v6]" in its compressed form, or (when `is_opaque`, for non-special schemes)
// an opaque host percent-encoded with the C0 control set. Nothing on failure.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// The URL rules' domain to ASCII (not strict): an ASCII domain is lower-cased, any other goes
// through UTS #46; nothing on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// UTS #46 ToASCII of well-formed UTF-8 with the options the URL rules give: nontransitional,
// CheckBidi and CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
// Nothing on failure.
std::optional<std::string> uts46_to_ascii(std::string_view domain);

}  // namespace bc::url::detail
