#pragma once
// Files for tests: private temporary folders, whole-file reads and writes,
// scripts, and environment variables set for one scope. The folder and file
// helpers are inline, so the benchmarks, which link no test library, use them
// too (through fakes/minisign_tool.h).
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bc::test {

// A new empty folder "<stem>-XXXXXX" under the system's temporary folder
// (TMPDIR, else /tmp), readable by this user alone. It stays until removed.
inline std::filesystem::path make_temp_dir(std::string_view stem = "brindle-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("could not make a temporary folder " + pattern + ": " +
                                 std::strerror(errno));
    }
    return pattern;
}

// A folder of make_temp_dir() removed with its content when the scope ends,
// also when the test took its write permission away.
class TempDir {
  public:
    explicit TempDir(std::string_view stem = "brindle-test") : m_path(make_temp_dir(stem)) {}
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& rest) const {
        return m_path / rest;
    }

  private:
    std::filesystem::path m_path;
};

// The whole file; empty when it cannot be read, for example the /proc file of
// a process that ended while it was read (the stream throws then).
inline std::string read_all(const std::filesystem::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// Writes `bytes` as the whole file, making its folder first.
inline void write_all(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// A shell script with the given body, made executable.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    write_all(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_all |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::replace);
}

// Sets (or unsets, with nullopt) one environment variable until the end of
// the scope, then puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace bc::test
