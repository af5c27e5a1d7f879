#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/fd.h"
#include "support/regular_file.h"
#include "support/small_file.h"

namespace bc {
namespace {

std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

// What the temporary files of a save of `path` are named: ".{name}" and this, then a random
// suffix.
constexpr std::string_view kTemporaryMark = ".tmp-";

std::string temporary_prefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + std::string(kTemporaryMark);
}

std::filesystem::path temporary_name(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix += kLetters[random() % (sizeof(kLetters) - 1)];
    std::filesystem::path name = path;
    name.replace_filename(temporary_prefix(path) + suffix);
    return name;
}

// Where the bytes go: the path itself, or the file a link at the path leads
// to, so that a file kept elsewhere and linked in stays linked. Only a
// regular file is ever replaced: a FIFO, a device, a folder or a socket, at
// the path or at the end of its link, is left as it is (replaced, a device
// node would be gone for every program of the system), and so is a link that
// leads nowhere.
Result<std::filesystem::path> write_target(const std::filesystem::path& path) {
    struct stat link {};
    // Nothing there yet, or a folder on the way that cannot be searched: the
    // temporary file's creation says what is wrong.
    if (::lstat(path.c_str(), &link) != 0) return path;
    if (!S_ISLNK(link.st_mode)) {
        if (S_ISREG(link.st_mode)) return path;
        return fail(not_regular_file(path, link.st_mode) + ", so it is left as it is");
    }
    std::error_code error;
    auto target = std::filesystem::canonical(path, error);
    if (error)
        return fail("could not write " + path.string() + ": it is a link that leads nowhere (" +
                    error.message() + ")");
    struct stat found {};
    if (::stat(target.c_str(), &found) != 0)
        return fail(describe("could not write", target, errno));
    if (!S_ISREG(found.st_mode))
        return fail(path.string() + " is left as it is: it is a link, and " +
                    not_regular_file(target, found.st_mode));
    return target;
}

}  // namespace

Result<> write_file_atomic(const std::filesystem::path& link_or_file, std::string_view bytes) {
    if (link_or_file.filename().empty())
        return fail("could not write " + link_or_file.string() + ": no file name");
    auto resolved = write_target(link_or_file);
    if (!resolved) return fail(resolved.error());
    const std::filesystem::path& path = *resolved;
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();

    // O_EXCL with a random name: a left-over or foreign file is never reused.
    std::filesystem::path temporary;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
        temporary = temporary_name(path);
        raw_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw_fd < 0 && errno != EEXIST) break;
    }
    if (raw_fd < 0) {
        const int error = errno;
        // Said of the folder, not of the file: every file kept there fails
        // alike, and one line names the folder for all of them.
        if (error == EACCES || error == EROFS || error == EPERM)
            return fail("the folder " + folder.string() + " cannot be written to (" +
                        std::strerror(error) + "), so nothing is saved in it");
        return fail(describe("could not create a temporary file for", path, error));
    }
    proc::Fd fd(raw_fd);

    // A file the user closed to others stays closed.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        (void)::fchmod(fd.get(), old.st_mode & 07777);

    Result<> written;
    if (const int error = proc::write_all(fd.get(), bytes); error != 0) {
        written = fail(describe("could not write", temporary, error));
    }
    if (written && ::fsync(fd.get()) != 0) {
        written = fail(describe("could not flush", temporary, errno));
    }
    if (written && ::close(fd.release()) != 0) {
        written = fail(describe("could not close", temporary, errno));
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = fail(describe("could not replace", path, errno));
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }

    // The rename is durable only once the folder itself is flushed. The new
    // content is complete and in place by now, so a file system that cannot
    // flush folders does not turn the write into a failure.
    proc::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

Result<> tell_save_outcome(Result<> saved) {
    static std::mutex mutex;
    static std::string last_said;
    std::lock_guard lock(mutex);
    if (saved) {
        last_said.clear();
    } else if (saved.error() != last_said) {
        last_said = saved.error();
        std::fprintf(stderr, "not saved: %s.\n", saved.error().c_str());
        std::fflush(stderr);
    }
    return saved;
}

Result<> save_file(const std::filesystem::path& path, std::string_view bytes) {
    return tell_save_outcome(write_file_atomic(path, bytes));
}

Result<> save_file_keeping_unreadable(const std::filesystem::path& path, std::string_view bytes,
                                      std::size_t limit,
                                      const std::function<bool(std::string_view)>& readable,
                                      std::string_view who) {
    const auto text = read_small_file(path, limit);
    if (text && *text && !(*text)->empty() && !readable(**text)) {
        std::filesystem::path beside = path;
        beside += kUnreadableSuffix;
        if (auto kept = write_file_atomic(beside, **text); !kept)
            return tell_save_outcome(fail(path.string() +
                                          " could not be read, and its bytes could not be kept (" +
                                          kept.error() + "), so it is not written over"));
        std::fprintf(stderr, "%.*s: %s could not be read, so its bytes are kept in %s.\n",
                     static_cast<int>(who.size()), who.data(), path.c_str(), beside.c_str());
        std::fflush(stderr);
    }
    return save_file(path, bytes);
}

namespace {

// Removes the entries of `folder` whose names `left_by_a_save` picks.
void remove_entries(const std::filesystem::path& folder,
                    const std::function<bool(std::string_view)>& left_by_a_save) {
    std::error_code error;
    std::vector<std::filesystem::path> left;
    for (std::filesystem::directory_iterator walk(folder, error), end; !error && walk != end;
         walk.increment(error)) {
        if (left_by_a_save(walk->path().filename().native())) left.push_back(walk->path());
    }
    for (const auto& file : left) ::unlink(file.c_str());
}

}  // namespace

void remove_interrupted_saves(const std::filesystem::path& path) {
    const std::string prefix = temporary_prefix(path);
    remove_entries(path.parent_path(),
                   [&](std::string_view name) { return name.starts_with(prefix); });
}

void remove_interrupted_saves_in(const std::filesystem::path& folder) {
    // temporary_prefix of some file, and a suffix.
    remove_entries(folder, [](std::string_view name) {
        const auto mark = name.rfind(kTemporaryMark);
        return name.starts_with('.') && mark != std::string_view::npos && mark > 1 &&
               mark + kTemporaryMark.size() < name.size();
    });
}

}  // namespace bc
