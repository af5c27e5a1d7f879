/*
 * Computes the SHA-256 of a file by opening it only if it is a regular file, feeding it to an
 * OpenSSL digest context in 8 KiB reads, and writing the final digest as lowercase hexadecimal.
 * is_sha256_hex accepts exactly the shape that output takes, so an expected digest can be checked
 * before it is compared.
 */
#include "setup/file_sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "support/regular_file.h"

namespace bc::setup {

namespace {

// Bytes read per call; the file is fed to the digest piece by piece, so memory use stays at this
// size however large the file is.
constexpr std::size_t kPiece = 8 * 1024;

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string errno_text(int err) {
    return std::system_category().message(err);
}

}  // namespace

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
    // Whatever is at the path is never waited on (a FIFO), and only a regular
    // file is read.
    auto opened = open_regular_file(path, OpenFor::Reading);
    if (!opened) return fail(opened.error());
    // An open that succeeds but yields no file is reported with the system's text for ENOENT.
    if (!*opened) return fail(errno_text(ENOENT));
    const int fd = (*opened)->get();

    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("SHA-256 is not available.");

    unsigned char piece[kPiece];
    for (;;) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        // A read interrupted by a signal is retried; any other failure stops the hash with the
        // system's error text.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(errno_text(errno));
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), piece, static_cast<std::size_t>(got)) != 1)
            return fail("SHA-256 is not available.");
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return fail("SHA-256 is not available.");

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes two digits, high nibble first: 0x3c gives "3c", so the 32 bytes of a
        // SHA-256 give 64 characters.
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
