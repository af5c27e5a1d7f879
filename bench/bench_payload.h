#pragma once
// What the signature benchmarks share: the file they work on (pseudo-random bytes that do not
// compress) and the median of their timings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace bc::bench {

// Writes `size` bytes (a whole number of MiB) of xorshift64 output to `path`.
inline void write_payload(const std::filesystem::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block((1u << 20) / sizeof(std::uint64_t));
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (std::size_t written = 0; written < size; written += block.size() * sizeof(std::uint64_t)) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  block.size() * sizeof(std::uint64_t));
    }
}

// The median of `values` (the upper one of an even count).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace bc::bench
