#include "support/utf8.h"

#include <cstdint>
#include <cstring>

namespace bc::utf8 {

namespace {

// The length of the well-formed sequence at p (1 to 4), or 0 when the bytes
// there are ill-formed; `subpart` then receives the length of the maximal
// subpart to replace (at least 1).
int sequence_length(const unsigned char* p, const unsigned char* end, int& subpart) {
    const unsigned char c = *p;
    subpart = 1;
    if (c < 0x80) return 1;
    // Lead byte: the sequence length and the range its first follower may
    // take (Table 3-7 of the Unicode standard).
    int followers;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        followers = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        followers = 2;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        followers = 3;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (int i = 1; i <= followers; ++i) {
        if (p + i >= end) return 0;
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (p[i] < lo || p[i] > hi) return 0;
        subpart = i + 1;
    }
    return followers + 1;
}

bool ascii_word(const unsigned char* p, const unsigned char* end) {
    if (end - p < 8) return false;
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

bool ascii_block(const unsigned char* p, const unsigned char* end) {
    if (end - p < 32) return false;
    std::uint64_t words[4];
    std::memcpy(words, p, sizeof words);
    return ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool valid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Plain ASCII, 32 bytes and then eight at a time: log lines are mostly
        // that.
        if (ascii_block(p, end)) {
            p += 32;
            continue;
        }
        if (ascii_word(p, end)) {
            p += 8;
            continue;
        }
        int subpart;
        int length = sequence_length(p, end, subpart);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

std::size_t decode(std::string_view bytes, char32_t& code_point) {
    if (bytes.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    int subpart;
    const int length = sequence_length(p, p + bytes.size(), subpart);
    if (length == 0) return 0;
    // The lead byte's payload bits, then six from each follower.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = p[0] & kLeadMask[length];
    for (int i = 1; i < length; ++i) value = (value << 6) | (p[i] & 0x3F);
    code_point = value;
    return static_cast<std::size_t>(length);
}

std::string replace_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        int subpart;
        int length = sequence_length(p, end, subpart);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            p += subpart;
        } else {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
            p += length;
        }
    }
    return out;
}

}  // namespace bc::utf8
