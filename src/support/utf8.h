#pragma once
// UTF-8 validity as the Unicode standard defines it (no overlong forms, no
// surrogates, nothing above U+10FFFF). Pure; safe on any thread.
#include <string_view>

namespace bc::utf8 {

bool valid(std::string_view bytes);

}  // namespace bc::utf8
