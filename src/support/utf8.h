#pragma once
// UTF-8 validity as the Unicode standard defines it (no overlong forms, no
// surrogates, nothing above U+10FFFF). Pure; safe on any thread.
#include <string>
#include <string_view>

namespace bc::utf8 {

bool valid(std::string_view bytes);

// The bytes with every ill-formed sequence (each maximal subpart, as the
// Unicode standard counts them) replaced by U+FFFD; valid text is unchanged.
std::string replace_invalid(std::string_view bytes);

}  // namespace bc::utf8
