/*
 * Gives the update tests a throwaway folder and helpers that read or write a whole file as raw
 * bytes.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with its
// content when the test ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace bc::test {

class TempDir {
  public:
    TempDir() {
        std::random_device random;
        // Two random numbers are joined into the folder name, so separate test runs are unlikely
        // to share a folder.
        m_path = std::filesystem::temp_directory_path() /
                 ("brindle-update-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(m_path);
    }
    // Copying is deleted so only one object ever removes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // If the file cannot be opened, the stream reads nothing and an empty string comes back.
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // trunc discards any earlier content.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

}  // namespace bc::test
