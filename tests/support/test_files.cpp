/*
 * Test helpers for temporary folders, whole-file input and output, shell scripts and scoped
 * environment variables, written out of line. TempDir creates a folder with mkdtemp and deletes
 * the folder and everything in it when destroyed. write_file and read_file move whole files as raw
 * bytes, and write_script builds on write_file. ScopedEnv stores a variable's previous value when
 * constructed and restores it when destroyed. Because of this, two of them on one name only
 * restore correctly when destroyed in reverse order, as scope exit does.
 */
#include "support/test_files.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bc::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view stem) {
    // mkdtemp replaces the trailing six X's in place, so the pattern must sit in a writable buffer
    // such as this string's data.
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

void write_file(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // With trunc, shorter new content replaces the old file completely instead of leaving its tail
    // behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    // Replace sets the mode to exactly 0700 plus 0050, which is 0750, and clears any bits for
    // others.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name) {
    // The old value is copied before setenv or unsetenv can change or release the storage getenv
    // points to.
    if (const char* old = std::getenv(name)) m_old = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    // When the variable did not exist before, it is removed again rather than being left set to
    // something.
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

}  // namespace bc::test
