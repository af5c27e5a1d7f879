#pragma once
// The perfect hash of the embedded page table. The build-time generator picks
// a seed so that every embedded path lands in a slot of its own; at run time a
// lookup is one hash, one slot read and one comparison. This file is compiled
// into both the generator and the context library so the two can never hash
// differently.
#include <cstdint>
#include <string_view>
#include <vector>

namespace bc::ctx {

std::uint32_t page_path_hash(std::uint32_t seed, std::string_view path);

// Slot of a hash in a table whose size is a power of two.
inline std::size_t page_slot(std::uint32_t hash, std::size_t table_size) {
    return hash & (table_size - 1);
}

struct PerfectHash {
    std::uint32_t seed = 0;
    // Index into the key list for each slot, or -1 for an empty slot. The
    // size is a power of two, at least twice the number of keys; empty when
    // there are no keys.
    std::vector<std::int32_t> slots;
};

// Keys must be distinct. Tries seeds for a table of the smallest power of two
// that is at least twice the key count and doubles the table when no seed
// fits, so it always ends.
PerfectHash build_perfect_hash(const std::vector<std::string_view>& keys);

}  // namespace bc::ctx
