#pragma once
// Base64 with the standard alphabet of RFC 4648 and canonical "=" padding.
//
// Decoding is strict: the length must be a multiple of four, padding must be exactly what the
// data needs, and the unused bits of the last character must be zero. So every byte string has
// exactly one accepted text, and encode(decode(t)) == t whenever decode(t) succeeds.
// Thread-safe; no state.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bc::base64 {

std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);

// The decoded bytes, or nothing when the text is not canonical Base64. Whitespace is not
// skipped: callers trim first where their format allows it.
std::optional<std::string> decode(std::string_view text);

}  // namespace bc::base64
