#pragma once
// UTF-8 validity as the Unicode standard defines it (no overlong forms, no
// surrogates, nothing above U+10FFFF). Pure; safe on any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace bc::utf8 {

bool valid(std::string_view bytes);

// Decodes the sequence at the start of `bytes`: gives its length (1 to 4) and
// its code point in `code_point`, or 0 when the bytes there are ill-formed or
// there are none (`code_point` is then left as it was).
std::size_t decode(std::string_view bytes, char32_t& code_point);

// The bytes with every ill-formed sequence (each maximal subpart, as the
// Unicode standard counts them) replaced by U+FFFD; valid text is unchanged.
std::string replace_invalid(std::string_view bytes);

}  // namespace bc::utf8
