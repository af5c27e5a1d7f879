#pragma once
// Character classes of the ASCII range, independent of the C locale.

namespace bc {

// ASCII whitespace as HTML and content security policies count it: space,
// tab, line feed, form feed and carriage return.
constexpr bool is_ascii_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}  // namespace bc
