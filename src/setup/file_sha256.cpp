#include "setup/file_sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace bc::setup {

namespace {

constexpr std::size_t kPiece = 8 * 1024;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string errno_text(int err) {
    return std::system_category().message(err);
}

}  // namespace

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail(errno_text(errno ? errno : ENOENT));

    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("SHA-256 is not available.");

    unsigned char piece[kPiece];
    for (;;) {
        errno = 0;
        std::size_t got = std::fread(piece, 1, sizeof piece, file.get());
        if (got > 0 && EVP_DigestUpdate(ctx.get(), piece, got) != 1)
            return fail("SHA-256 is not available.");
        if (got < sizeof piece) {
            if (std::ferror(file.get())) return fail(errno_text(errno ? errno : EIO));
            break;
        }
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return fail("SHA-256 is not available.");

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace bc::setup
