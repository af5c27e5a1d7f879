#include "framework/updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "framework/release_document.h"
#include "support/archive_unpack.h"
#include "support/base64.h"
#include "support/http_download.h"
#include "support/http_fetch.h"
#include "support/minisign.h"
#include "support/url.h"
#include "support/utf8.h"

namespace bc::fw {

namespace {

namespace fs = std::filesystem;

// The program an installer must hold at its top, so that a restart finds something to run.
constexpr const char* kProgramName = "brindlecove-desktop";

std::string system_text(const fs::path& path, int error) {
    return path.string() + ": " + std::error_code(error, std::system_category()).message();
}

bool web_address(const std::string& text) {
    const auto parsed = url::parse(text);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The text of a minisign file given as Base64.
std::optional<std::string> decoded_text(std::string_view base64_text) {
    auto bytes = base64::decode(trimmed(base64_text));
    if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
    return bytes;
}

Result<minisign::PublicKey> release_key(const std::string& pubkey) {
    const auto text = decoded_text(pubkey);
    if (!text) return fail("the built-in public key is not readable");
    auto key = minisign::read_public_key(*text);
    if (!key) return fail("the built-in public key is not readable (" + key.error() + ")");
    return key;
}

Result<minisign::Signature> installer_signature(const std::string& signature) {
    const auto text = decoded_text(signature);
    if (!text) return fail("the installer's signature is not readable");
    auto read = minisign::read_signature(*text);
    if (!read) return fail("the installer's signature is not readable (" + read.error() + ")");
    return read;
}

bool names_accept(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (name.size() == 6 && std::equal(name.begin(), name.end(), "accept", [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
            })) {
            return true;
        }
    }
    return false;
}

// Removes every entry of `folder` whose name starts with `prefix` and holds "-updater-".
void remove_matching(const fs::path& folder, const std::string& prefix) {
    std::error_code error;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator walk(folder, error), end; !error && walk != end;
         walk.increment(error)) {
        const std::string name = utf8::replace_invalid(walk->path().filename().native());
        if (name.starts_with(prefix) && name.find("-updater-") != std::string::npos) {
            doomed.push_back(walk->path());
        }
    }
    for (const auto& path : doomed) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

std::string random_suffix() {
    unsigned char bytes[6];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (errno != EINTR)
            break;
    }
    if (got < sizeof bytes)
        return std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

// The version text as part of a file name: the characters of a semantic version stay, anything
// else (a path separator in a hand-made release record) becomes "_".
std::string name_safe(std::string_view text) {
    std::string name;
    for (char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
        name += plain ? c : '_';
    }
    return name;
}

Result<fs::path> installed_folder(const fs::path& configured) {
    std::error_code error;
    fs::path folder = configured;
    if (folder.empty()) {
        const fs::path program = fs::read_symlink("/proc/self/exe", error);
        if (error) return fail("/proc/self/exe: " + error.message());
        folder = program.parent_path();
    }
    // The swap works on the real folder, not on a link to it.
    const fs::path real = fs::canonical(folder, error);
    if (error) return fail(folder.string() + ": " + error.message());
    if (!fs::is_directory(real, error)) return fail(real.string() + " is not a folder");
    if (real == real.root_path()) return fail(real.string() + " cannot be replaced");
    return real;
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// Removes whatever has the staged name when the install ends: the new folder when something
// failed before the swap, the old application folder after it.
class StagedFolder {
  public:
    explicit StagedFolder(fs::path path) : m_path(std::move(path)) {}
    ~StagedFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;

  private:
    fs::path m_path;
};

// One install at a time in this process: each begins by removing what earlier ones left beside
// the installed folder, which must not catch a folder another install is still filling.
std::mutex& install_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

Updater::Updater(UpdaterSettings settings, VersionTest test)
    : m_settings(std::move(settings)), m_test(std::move(test)) {}

Result<std::optional<UpdaterRelease>> Updater::check() const {
    if (m_settings.endpoints.empty()) return fail("the updater has no endpoint");
    std::string failure;
    for (const auto& endpoint : m_settings.endpoints) {
        auto text = http::fetch_text(
            endpoint, {.timeout = m_settings.timeout, .max_bytes = m_settings.max_document_bytes});
        if (!text) {  // the next endpoint may answer
            failure = text.error();
            continue;
        }
        auto document = read_release_document(*text, m_settings.platform_key);
        if (!document) return fail(document.error());
        const bool wanted = m_test ? m_test(m_settings.running, document->version)
                                   : document->version > m_settings.running;
        if (!wanted) return std::optional<UpdaterRelease>();
        return UpdaterRelease{document->version_text, document->url, {}, document->signature};
    }
    return fail(failure);
}

Result<std::vector<std::uint8_t>> Updater::download(const UpdaterRelease& release,
                                                    const ChunkHandler& on_chunk,
                                                    const FinishHandler& on_finish) const {
    // Both are read first, so that a release that can never verify costs no download.
    auto key = release_key(m_settings.pubkey);
    if (!key) return fail(key.error());
    auto signature = installer_signature(release.signature);
    if (!signature) return fail(signature.error());

    http::DownloadOptions options{.headers = release.headers,
                                  .stall_timeout = m_settings.timeout,
                                  .max_bytes = m_settings.max_download_bytes};
    if (!names_accept(options.headers)) {
        options.headers.emplace_back("Accept", "application/octet-stream");
    }
    // The pre-hashed kind is hashed while the bytes arrive; the legacy kind needs the whole
    // body at once and is checked at the end.
    std::optional<minisign::StreamVerifier> streamed;
    if (signature->prehashed) streamed.emplace(*key, *signature);

    auto body = http::download(
        release.url, options,
        [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> total) {
            if (streamed) streamed->update(chunk);
            if (on_chunk) on_chunk(chunk.size(), total);
        });
    if (!body) return fail(body.error());
    if (on_finish) on_finish();

    const auto verdict = streamed ? streamed->finish() : minisign::verify(*key, *signature, *body);
    if (!verdict) return fail("the installer's signature does not match it");
    return body;
}

Result<> Updater::install(const UpdaterRelease& release,
                          std::span<const std::uint8_t> installer) const {
    std::lock_guard lock(install_mutex());
    auto target = installed_folder(m_settings.install_dir);
    if (!target) return fail(target.error());
    const fs::path parent = target->parent_path();
    const std::string hidden_prefix = "." + m_settings.product_name + "-";
    remove_matching(parent, hidden_prefix);

    Descriptor parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.get() < 0) return fail(system_text(parent, errno));
    std::string staged_name;
    for (int attempt = 0;; ++attempt) {
        staged_name = hidden_prefix + name_safe(release.version) + "-updater-" + random_suffix();
        if (::mkdirat(parent_fd.get(), staged_name.c_str(), 0755) == 0) break;
        if (errno != EEXIST || attempt == 8) return fail(system_text(parent, errno));
    }
    const fs::path staged = parent / staged_name;
    StagedFolder cleanup(staged);

    if (auto unpacked = archive::unpack(installer, staged); !unpacked) {
        return fail("the installer could not be unpacked: " + unpacked.error());
    }
    struct stat program {};
    if (::lstat((staged / kProgramName).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
        (program.st_mode & S_IXUSR) == 0) {
        return fail(std::string("the installer holds no runnable ") + kProgramName + " at its top");
    }

    // The new folder takes the place and the permissions of the old one, and everything in it
    // is on disk before it becomes the installed folder.
    Descriptor staged_fd(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (staged_fd.get() < 0) return fail(system_text(staged, errno));
    struct stat old_folder {};
    if (::stat(target->c_str(), &old_folder) != 0) return fail(system_text(*target, errno));
    if (::fchmod(staged_fd.get(), old_folder.st_mode & 07777) != 0) {
        return fail(system_text(staged, errno));
    }
    if (::syncfs(staged_fd.get()) != 0) return fail(system_text(staged, errno));

    if (::renameat2(parent_fd.get(), staged_name.c_str(), parent_fd.get(),
                    target->filename().c_str(), RENAME_EXCHANGE) != 0) {
        return fail(system_text(*target, errno));
    }
    // From here on the new application is in place and nothing undoes that. The old tree now
    // has the staged name and goes with it; should this process end before it is gone, the
    // next install removes the rest.
    ::fsync(parent_fd.get());
    return {};
}

void remove_updater_leftovers(const fs::path& temp_dir, std::string_view product_name) {
    std::error_code error;
    const fs::path folder = temp_dir.empty() ? fs::temp_directory_path(error) : temp_dir;
    if (error) return;
    remove_matching(folder, std::string(product_name) + "-");
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings) : m_settings(std::move(settings)) {}

Result<> UpdaterBuilder::set_endpoints(std::vector<std::string> endpoints) {
    for (const auto& endpoint : endpoints) {
        if (!web_address(endpoint)) {
            return fail("the update endpoint " + endpoint + " is not an http or https address");
        }
    }
    m_settings.endpoints = std::move(endpoints);
    return {};
}

void UpdaterBuilder::set_version_test(VersionTest test) {
    m_test = std::move(test);
}

Result<Updater> UpdaterBuilder::build() const {
    if (m_settings.endpoints.empty()) return fail("the updater has no endpoint");
    for (const auto& endpoint : m_settings.endpoints) {
        if (!web_address(endpoint)) {
            return fail("the update endpoint " + endpoint + " is not an http or https address");
        }
    }
    return Updater(m_settings, m_test);
}

}  // namespace bc::fw
