#pragma once
// Test archives: a tar archive of files, folders and links, compressed, written in memory with
// libarchive. Header-only: a test group that includes it links libarchive itself.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bc::test {

// One entry of a test archive.
struct Entry {
    enum class Type { File, Folder, Symlink, Hardlink };
    std::string name;
    Type type = Type::File;
    std::string content;  // a file's bytes, or a link's target
    unsigned mode = 0644;
};

inline Entry file(std::string name, std::string content, unsigned mode = 0644) {
    return {std::move(name), Entry::Type::File, std::move(content), mode};
}
inline Entry folder(std::string name) {
    return {std::move(name), Entry::Type::Folder, "", 0755};
}
inline Entry symlink(std::string name, std::string target) {
    return {std::move(name), Entry::Type::Symlink, std::move(target), 0777};
}
inline Entry hardlink(std::string name, std::string target) {
    return {std::move(name), Entry::Type::Hardlink, std::move(target), 0644};
}

enum class Compression { Gzip, Xz };

// A tar archive of the entries, compressed, written with libarchive (which, unlike the tar
// program, writes names with ".." or a leading "/" as they are).
inline std::vector<std::uint8_t> make_archive(const std::vector<Entry>& entries,
                                              Compression compression = Compression::Gzip) {
    std::vector<std::uint8_t> bytes;
    struct archive* out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    if (compression == Compression::Gzip) {
        archive_write_add_filter_gzip(out);
    } else {
        archive_write_add_filter_xz(out);
    }
    archive_write_open(
        out, &bytes, nullptr,
        [](struct archive*, void* user, const void* data, size_t size) -> la_ssize_t {
            auto& sink = *static_cast<std::vector<std::uint8_t>*>(user);
            const auto* begin = static_cast<const std::uint8_t*>(data);
            sink.insert(sink.end(), begin, begin + size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& entry : entries) {
        struct archive_entry* item = archive_entry_new();
        archive_entry_set_pathname(item, entry.name.c_str());
        archive_entry_set_perm(item, entry.mode);
        switch (entry.type) {
            case Entry::Type::File:
                archive_entry_set_filetype(item, AE_IFREG);
                archive_entry_set_size(item, static_cast<la_int64_t>(entry.content.size()));
                break;
            case Entry::Type::Folder:
                archive_entry_set_filetype(item, AE_IFDIR);
                break;
            case Entry::Type::Symlink:
                archive_entry_set_filetype(item, AE_IFLNK);
                archive_entry_set_symlink(item, entry.content.c_str());
                break;
            case Entry::Type::Hardlink:
                archive_entry_set_filetype(item, AE_IFREG);
                archive_entry_set_hardlink(item, entry.content.c_str());
                break;
        }
        EXPECT_EQ(archive_write_header(out, item), ARCHIVE_OK) << archive_error_string(out);
        if (entry.type == Entry::Type::File && !entry.content.empty()) {
            archive_write_data(out, entry.content.data(), entry.content.size());
        }
        archive_entry_free(item);
    }
    archive_write_close(out);
    archive_write_free(out);
    return bytes;
}

}  // namespace bc::test
