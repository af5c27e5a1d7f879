#include "support/base64.h"

#include <sodium.h>

#include <algorithm>

namespace bc::base64 {

std::string encode(std::span<const uint8_t> bytes) {
    const size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string text(size, '\0');  // size counts the terminating NUL
    sodium_bin2base64(text.data(), size, bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(size - 1);
    return text;
}

std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> decode(std::string_view text) {
    // libsodium's decoder is strict by itself: it wants the exact padding, zero
    // unused bits in the last character and nothing outside the alphabet. But
    // the libsodium of Debian 12 (1.0.18) reads every byte above 0x7f as "/",
    // so those are refused here.
    if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) > 0x7f; }))
        return std::nullopt;
    std::string bytes(text.size() / 4 * 3, '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

}  // namespace bc::base64
