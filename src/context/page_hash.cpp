#include "context/page_hash.h"

#include <algorithm>
#include <stdexcept>

namespace bc::ctx {

std::uint32_t page_path_hash(std::uint32_t seed, std::string_view path) {
    // FNV-1a with the seed folded into the offset basis, then a final mix so
    // that the low bits (the slot) depend on every byte.
    std::uint32_t h = 0x811c9dc5u ^ (seed * 0x9e3779b9u);
    for (unsigned char c : path) {
        h ^= c;
        h *= 0x01000193u;
    }
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

namespace {

constexpr std::uint32_t kSeedsPerSize = 1u << 16;
constexpr std::size_t kLargestTable = std::size_t{1} << 26;

bool try_seed(const std::vector<std::string_view>& keys, std::uint32_t seed,
              std::vector<std::int32_t>& slots) {
    std::fill(slots.begin(), slots.end(), -1);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto& slot = slots[page_slot(page_path_hash(seed, keys[i]), slots.size())];
        if (slot != -1) return false;
        slot = static_cast<std::int32_t>(i);
    }
    return true;
}

}  // namespace

PerfectHash build_perfect_hash(const std::vector<std::string_view>& keys) {
    PerfectHash result;
    if (keys.empty()) return result;
    std::size_t size = 2;
    while (size < 2 * keys.size()) size *= 2;
    for (; size <= kLargestTable; size *= 2) {
        result.slots.assign(size, -1);
        for (std::uint32_t seed = 1; seed <= kSeedsPerSize; ++seed) {
            if (try_seed(keys, seed, result.slots)) {
                result.seed = seed;
                return result;
            }
        }
    }
    // Only two equal keys can get here, which the callers rule out.
    throw std::invalid_argument("no perfect hash exists for these keys: two of them are equal");
}

}  // namespace bc::ctx
