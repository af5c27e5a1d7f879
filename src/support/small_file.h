#pragma once
// Reading the small files the program keeps in its data folder (settings,
// window places): whole, and only when they are what they should be.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace bc {

// The bytes of a regular file of at most `limit` bytes; none when nothing
// exists at `path`. Anything else (a folder, a FIFO, a device, a link that
// leads nowhere, a larger file, a read error) is an error whose text names
// the path and says why; the read never waits (open_regular_file). Safe on
// any thread.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                   std::size_t limit);

}  // namespace bc
