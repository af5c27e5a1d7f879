#include "support/base64.h"

#include <sodium.h>

namespace bc::base64 {

namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Value of one alphabet character; only called for characters in_alphabet accepts.
unsigned value_of(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 26;
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0') + 52;
    return c == '+' ? 62 : 63;
}

}  // namespace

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
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const size_t data_chars = text.size() - padding;
    for (size_t i = 0; i < data_chars; ++i) {
        if (!in_alphabet(text[i])) return std::nullopt;
    }
    if (padding > 0) {
        // The last data character carries 4 (two "=") or 2 (one "=") unused bits that must be
        // zero; otherwise two texts would decode to the same bytes.
        const unsigned unused_mask = padding == 2 ? 0x0f : 0x03;
        if ((value_of(text[data_chars - 1]) & unused_mask) != 0) return std::nullopt;
    }

    std::string bytes(text.size() / 4 * 3, '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    if (length != text.size() / 4 * 3 - padding) return std::nullopt;
    bytes.resize(length);
    return bytes;
}

}  // namespace bc::base64
