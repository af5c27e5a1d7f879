#pragma once
// The SHA-256 of a file, streamed so that a large file is never held in
// memory. Threads: any.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace bc::setup {

// 64 lowercase hexadecimal digits, or the message of the error that stopped
// the reading.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// True for exactly 64 lowercase hexadecimal digits: the only form a digest of
// file_sha256_hex can take.
bool is_sha256_hex(std::string_view text);

}  // namespace bc::setup
