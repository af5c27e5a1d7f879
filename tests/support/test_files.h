#pragma once
// Files for tests: a private temporary folder removed with its content when
// the test ends, whole-file reads and writes, scripts, and environment
// variables set for one scope.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bc::test {

// A new empty folder "<stem>-XXXXXX" under the system's temporary folder,
// readable by this user alone.
class TempDir {
  public:
    explicit TempDir(std::string_view stem = "brindle-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& rest) const {
        return m_path / rest;
    }

  private:
    std::filesystem::path m_path;
};

// Writes `bytes` as the whole file, making its folder first.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// A shell script with the given body, made executable.
void write_script(const std::filesystem::path& path, const std::string& body);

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
