#include "support/utf8.h"

#include <cstdint>
#include <cstring>

namespace bc::utf8 {

bool valid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Plain ASCII, eight bytes at a time: log lines are mostly that.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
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
            return false;
        }
        if (end - p <= followers) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= followers; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += followers + 1;
    }
    return true;
}

}  // namespace bc::utf8
