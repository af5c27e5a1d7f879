#include "support/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bc::archive {

namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string error_of(struct archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

using Unpacked = tl::expected<void, Failure>;

// The archive is at fault: unreadable, unsafe or over the limits.
tl::unexpected<Failure> archive_fault(std::string text) {
    return tl::unexpected<Failure>(Failure{std::move(text), 0});
}

// The folder did not take what `out` was writing; libarchive keeps the system's error number
// where there was one (its own refusals, such as a name through a link, carry none).
tl::unexpected<Failure> write_fault(struct archive* out, std::string text) {
    const int error = archive_errno(out);
    return tl::unexpected<Failure>(Failure{std::move(text), error > 0 ? error : 0});
}

tl::unexpected<Failure> folder_fault(const fs::path& path, const std::error_code& error) {
    return tl::unexpected<Failure>(Failure{path.string() + ": " + error.message(), error.value()});
}

// The parts of an entry name below the folder, or nothing when the name is absolute or climbs
// with "..". Empty and "." parts are dropped, so "./" alone names the folder itself.
std::optional<std::vector<std::string>> parts_of(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

fs::path below(const fs::path& folder, const std::vector<std::string>& parts) {
    fs::path path = folder;
    for (const auto& part : parts) path /= part;
    return path;
}

// A relative link target, read from the link's own folder, must not climb above the top. A
// target that goes through another link is checked again once everything is unpacked.
bool target_stays_inside(std::string_view target, size_t link_depth) {
    if (target.empty() || target.front() == '/') return false;
    long depth = static_cast<long>(link_depth);
    size_t start = 0;
    while (start <= target.size()) {
        const size_t end = std::min(target.find('/', start), target.size());
        const std::string_view part = target.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

bool inside(const fs::path& path, const fs::path& top) {
    auto a = path.begin();
    for (auto b = top.begin(); b != top.end(); ++b, ++a) {
        if (a == path.end() || *a != *b) return false;
    }
    return true;
}

// With all links in place, every link must resolve inside the top, following chains of links
// the way the system will.
Unpacked check_links(const fs::path& top) {
    std::error_code error;
    fs::recursive_directory_iterator walk(top, error), end;
    if (error) return folder_fault(top, error);
    for (; walk != end; walk.increment(error)) {
        if (error) return folder_fault(top, error);
        if (!walk->is_symlink(error)) continue;
        const fs::path resolved = fs::weakly_canonical(walk->path(), error);
        if (error || !inside(resolved, top)) {
            return archive_fault("the link " + fs::relative(walk->path(), top).string() +
                                 " points outside the folder");
        }
    }
    if (error) return folder_fault(top, error);
    return {};
}

std::string too_large(std::uint64_t max_bytes) {
    return "it unpacks to more than " + std::to_string(max_bytes) + " bytes";
}

Unpacked copy_data(struct archive* in, struct archive* out, std::uint64_t& written,
                   std::uint64_t max_bytes) {
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(in, &block, &size, &offset);
        if (read == ARCHIVE_EOF) return {};
        if (read < ARCHIVE_WARN) return archive_fault(error_of(in));
        if (size > max_bytes - written) return archive_fault(too_large(max_bytes));
        written += size;
        // A block the file did not take comes back as a mere warning ("Write failed", on a
        // full disk for one), and closing the entry would then stretch the file to its size
        // with zeros: anything short of the whole block is a failure.
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
            return write_fault(out, error_of(out));
        }
    }
}

using Reader = std::unique_ptr<struct archive, ReadDeleter>;
using Writer = std::unique_ptr<struct archive, WriteDeleter>;

// Writes to disk, refusing ".." and any link on the way.
Writer open_writer() {
    Writer out(archive_write_disk_new());
    // Absolute names are refused (place_entry) before the entry is placed below the folder,
    // which makes every name absolute; so libarchive's flag for them cannot be used here.
    if (out) {
        archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME |
                                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    }
    return out;
}

// Reads the archive in memory, in any format and compression libarchive knows.
tl::expected<Reader, Failure> open_reader(std::span<const std::uint8_t> bytes) {
    Reader in(archive_read_new());
    if (!in) return archive_fault("libarchive could not start");
    archive_read_support_filter_all(in.get());
    archive_read_support_format_all(in.get());
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return archive_fault("it is not an archive (" + error_of(in.get()) + ")");
    }
    return in;
}

// The entry, the `count`th, counted against the limits before anything of it is written.
Unpacked within_limits(struct archive_entry* entry, std::uint64_t count, std::uint64_t written,
                       const Limits& limits) {
    if (count > limits.max_entries) {
        return archive_fault("it holds more than " + std::to_string(limits.max_entries) +
                             " entries");
    }
    const la_int64_t announced = archive_entry_size(entry);
    if (announced > 0 && static_cast<std::uint64_t>(announced) > limits.max_bytes - written) {
        return archive_fault(too_large(limits.max_bytes));
    }
    return {};
}

// Refuses an entry that would reach outside the folder or is neither a file, a folder nor a
// link; points any other below `top`, a hard link's target too, without set-id and sticky
// bits. False for the folder itself, which needs nothing written.
tl::expected<bool, Failure> place_entry(struct archive_entry* entry, const std::string& name,
                                        const fs::path& top) {
    const auto parts = parts_of(name);
    if (!parts) return archive_fault("the archive entry \"" + name + "\" would leave the folder");
    if (parts->empty()) return false;

    if (const char* hardlink = archive_entry_hardlink(entry)) {
        const auto target = parts_of(hardlink);
        if (!target || target->empty()) {
            return archive_fault("the archive entry \"" + name + "\" links outside the folder");
        }
        archive_entry_set_hardlink(entry, below(top, *target).c_str());
    } else {
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !target_stays_inside(target, parts->size() - 1)) {
                return archive_fault("the archive entry \"" + name + "\" links outside the folder");
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return archive_fault("the archive entry \"" + name +
                                 "\" is neither a file, a folder nor a link");
        }
    }
    archive_entry_set_pathname(entry, below(top, *parts).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    return true;
}

// Writes a placed entry and its data; `written` counts the bytes of all entries so far.
Unpacked write_entry(struct archive* in, struct archive* out, struct archive_entry* entry,
                     const std::string& name, std::uint64_t& written, std::uint64_t max_bytes) {
    const std::string entry_failure = "the archive entry \"" + name + "\" could not be unpacked (";
    if (archive_write_header(out, entry) < ARCHIVE_WARN) {
        return write_fault(out, entry_failure + error_of(out) + ")");
    }
    if (archive_entry_size(entry) > 0) {
        if (auto copied = copy_data(in, out, written, max_bytes); !copied) {
            return tl::unexpected<Failure>(
                Failure{entry_failure + copied.error().text + ")", copied.error().system_error});
        }
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) {
        return write_fault(out, entry_failure + error_of(out) + ")");
    }
    return {};
}

}  // namespace

Unpacked unpack(std::span<const std::uint8_t> bytes, const fs::path& folder, const Limits& limits) {
    // libarchive refuses to write through any link on the way, so the folder's own path must
    // hold none.
    std::error_code error;
    const fs::path top = fs::canonical(folder, error);
    if (error) return folder_fault(folder, error);

    Writer out = open_writer();
    if (!out) return archive_fault("libarchive could not start");
    auto in = open_reader(bytes);
    if (!in) return tl::unexpected<Failure>(std::move(in.error()));

    std::uint64_t entries = 0;
    std::uint64_t written = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int next = archive_read_next_header(in->get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next < ARCHIVE_WARN)
            return archive_fault("it is not a readable archive (" + error_of(in->get()) + ")");
        if (auto within = within_limits(entry, ++entries, written, limits); !within) return within;

        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        auto placed = place_entry(entry, name, top);
        if (!placed) return tl::unexpected<Failure>(std::move(placed.error()));
        if (!*placed) continue;  // the folder itself
        auto unpacked = write_entry(in->get(), out.get(), entry, name, written, limits.max_bytes);
        if (!unpacked) return unpacked;
    }
    // Folder times and modes are set last, when nothing more is written into them.
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return write_fault(
            out.get(), "the unpacked files could not be finished (" + error_of(out.get()) + ")");
    }
    return check_links(top);
}

}  // namespace bc::archive
