/*
 * Reads minisign public keys and signatures from their text form and checks data against them with
 * Ed25519 from libsodium. read_public_key and read_signature split the text into lines, decode the
 * base64 lines to fixed sizes and keep the algorithm marker, key id and signature bytes. verify,
 * StreamVerifier and verify_file all end in check(), which verifies the signature over the message
 * itself or, for the pre-hashed kind, over its BLAKE2b-512 hash, then the global signature over
 * the signature and the trusted comment. StreamVerifier gathers the message or feeds the hash
 * chunk by chunk and answers in finish() only once; verify_file feeds it a file piece by piece.
 */
#include "support/minisign.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "support/base64.h"
#include "support/regular_file.h"

namespace bc::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A decoded line of any other size than these is refused as an invalid encoding.
constexpr size_t kKeyBytes = 2 + 8 + 32;        // algorithm, key id, Ed25519 key
constexpr size_t kSignatureBytes = 2 + 8 + 64;  // algorithm, key id, Ed25519 signature
constexpr size_t kHashBytes = 64;               // BLAKE2b-512 of a pre-hashed message
constexpr size_t kFilePiece = 1 << 20;

// The static is initialized once even with concurrent callers; a failed sodium_init() is
// remembered, and every check then fails with kMismatch.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// BLAKE2b-512, unkeyed. OpenSSL's runs about twice as fast as libsodium's on the machines we
// measured (it is the whole cost of checking a large installer), so it is used wherever
// OpenSSL offers it; libsodium's (the same function) otherwise.
class Blake2b512 {
  public:
    Blake2b512() {
        // m_context is null when EVP_MD_CTX_new() gave nothing, as the lazy libcrypto forwarder
        // does without its library; a failed init (no BLAKE2b-512 digest) also drops it, and
        // libsodium's hash is used instead.
        if (m_context && EVP_DigestInit_ex(m_context.get(), EVP_blake2b512(), nullptr) == 1) return;
        m_context.reset();
        // libsodium's generic hash with no key and an output of kHashBytes, the same digest as
        // OpenSSL's BLAKE2b-512.
        crypto_generichash_init(&m_sodium, nullptr, 0, kHashBytes);
    }
    void update(const uint8_t* data, size_t size) {
        if (m_context) {
            EVP_DigestUpdate(m_context.get(), data, size);
        } else {
            crypto_generichash_update(&m_sodium, data, size);
        }
    }
    std::array<uint8_t, kHashBytes> final() {
        std::array<uint8_t, kHashBytes> hash{};
        if (m_context) {
            unsigned int size = 0;
            EVP_DigestFinal_ex(m_context.get(), hash.data(), &size);
        } else {
            crypto_generichash_final(&m_sodium, hash.data(), hash.size());
        }
        return hash;
    }

  private:
    struct ContextDeleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    // Initialized before the constructor body runs, so the constructor can test it.
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> m_context{EVP_MD_CTX_new()};
    crypto_generichash_state m_sodium;
};

tl::unexpected<std::string> fail_with(std::string_view message) {
    return fail(std::string(message));
}

// Lines without their ends; a CR right before an LF belongs to the line end. Empty lines at
// the end (the final line break, a trailing blank line) are not lines of the data.
std::vector<std::string_view> split_lines(std::string_view text) {
    // Example: "a\r\nb\n\n" gives "a" and "b": the carriage return before the line feed is dropped
    // and the empty last line is popped. A carriage return with no line feed after it stays in the
    // line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        // Text after the last line feed becomes the final line; a text ending in a line feed ends
        // the loop with nothing left.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string_view trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Spaces and tabs around the base64 are accepted; the decoded size must match exactly.
std::optional<std::string> decode_line(std::string_view line, size_t expected_size) {
    auto bytes = base64::decode(trim_blanks(line));
    if (!bytes || bytes->size() != expected_size) return std::nullopt;
    return bytes;
}

// The caller keeps offset plus N within the bytes; decode_line has fixed their size. Example: a
// 42-byte key gives take<8> at 2 and take<32> at 10, ending at 42.
template <size_t N>
std::array<uint8_t, N> take(std::string_view bytes, size_t offset) {
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), bytes.data() + offset, N);
    return out;
}

// C0 controls other than the tab, DEL, and the C1 controls in their UTF-8 form.
bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
        // 0xC2 followed by 0x80 to 0x9F is the UTF-8 encoding of U+0080 to U+009F, the C1
        // controls.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

// Checks the signature over what was signed (the message or its hash), then the global
// signature over the signature and the trusted comment.
Result<> check(const PublicKey& key, const Signature& sig, const uint8_t* signed_bytes,
               size_t signed_size) {
    // Every failure here, an unready libsodium included, gives the same kMismatch.
    if (!sodium_ready() || key.key_id != sig.key_id) return fail_with(kMismatch);
    if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes, signed_size,
                                    key.key.data()) != 0) {
        return fail_with(kMismatch);
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment without
    // its prefix, as read_signature stored it.
    std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return fail_with(kMismatch);
    }
    return {};
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view text) {
    const auto lines = split_lines(text);
    std::string_view key_line;
    // One line is a bare key; two are the untrusted comment and the key; any other count is an
    // invalid encoding.
    if (lines.size() == 1) {
        key_line = lines[0];
    } else if (lines.size() == 2) {
        if (!lines[0].starts_with(kUntrustedPrefix)) return fail_with(kMissingUntrustedComment);
        key_line = lines[1];
    } else {
        return fail_with(kInvalidEncoding);
    }

    const auto bytes = decode_line(key_line, kKeyBytes);
    if (!bytes) return fail_with(kInvalidEncoding);
    // Only "Ed" is taken for keys: bytes 2 to 9 are the key id, bytes 10 to 41 the Ed25519 key.
    if (bytes->compare(0, 2, "Ed") != 0) return fail_with(kUnsupportedAlgorithm);
    return PublicKey{take<8>(*bytes, 2), take<32>(*bytes, 10)};
}

Result<Signature> read_signature(std::string_view text) {
    const auto lines = split_lines(text);
    // The untrusted comment is tested before the line count, so an empty or unrelated text reports
    // the missing comment rather than a bad encoding.
    if (lines.empty() || !lines[0].starts_with(kUntrustedPrefix)) {
        return fail_with(kMissingUntrustedComment);
    }
    if (lines.size() != 4) return fail_with(kInvalidEncoding);
    if (!lines[2].starts_with(kTrustedPrefix)) return fail_with(kMissingTrustedComment);

    const auto bytes = decode_line(lines[1], kSignatureBytes);
    if (!bytes) return fail_with(kInvalidEncoding);
    bool prehashed;
    // "Ed" marks a signature over the message itself, "ED" one over its BLAKE2b-512 hash.
    if (bytes->compare(0, 2, "Ed") == 0) {
        prehashed = false;
    } else if (bytes->compare(0, 2, "ED") == 0) {
        prehashed = true;
    } else {
        return fail_with(kUnsupportedAlgorithm);
    }

    const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
    if (has_control_character(comment)) return fail_with(kControlInTrustedComment);

    // The global signature line is a bare Ed25519 signature, with no algorithm or key id in front.
    const auto global = decode_line(lines[3], 64);
    if (!global) return fail_with(kInvalidEncoding);

    return Signature{prehashed, take<8>(*bytes, 2), take<64>(*bytes, 10), std::string(comment),
                     take<64>(*global, 0)};
}

Result<> verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> message) {
    if (!sig.prehashed) return check(key, sig, message.data(), message.size());
    // Blake2b512 may fall back to libsodium's hash, which needs sodium_init() to have succeeded.
    if (!sodium_ready()) return fail_with(kMismatch);
    Blake2b512 hasher;
    hasher.update(message.data(), message.size());
    const auto hash = hasher.final();
    return check(key, sig, hash.data(), hash.size());
}

// Lives behind a pointer so the verifier can move; a moved-from verifier has none, which update()
// ignores and finish() reports as a mismatch.
struct StreamVerifier::State {
    PublicKey key;
    Signature sig;
    std::optional<Blake2b512> hash;  // pre-hashed kind only
    std::vector<uint8_t> message;    // legacy kind only
    bool finished = false;
};

StreamVerifier::StreamVerifier(const PublicKey& key, const Signature& sig)
    : m_state(std::make_unique<State>()) {
    m_state->key = key;
    m_state->sig = sig;
    // With libsodium unready the hash stays empty: update() then feeds nothing and finish() fails
    // before using it.
    if (sig.prehashed && sodium_ready()) m_state->hash.emplace();
}

StreamVerifier::~StreamVerifier() = default;
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;

void StreamVerifier::update(std::span<const uint8_t> chunk) {
    if (!m_state || m_state->finished) return;
    if (m_state->sig.prehashed) {
        if (m_state->hash) m_state->hash->update(chunk.data(), chunk.size());
    } else {
        // The legacy kind signs the message itself, so all of it is kept until finish(); memory
        // grows with the input.
        m_state->message.insert(m_state->message.end(), chunk.begin(), chunk.end());
    }
}

Result<> StreamVerifier::finish() {
    // A second call gives kMismatch instead of repeating the first answer.
    if (!m_state || m_state->finished || !sodium_ready()) return fail_with(kMismatch);
    m_state->finished = true;
    if (!m_state->sig.prehashed) {
        auto result =
            check(m_state->key, m_state->sig, m_state->message.data(), m_state->message.size());
        m_state->message = {};
        return result;
    }
    // The hash exists here: the kind is pre-hashed and sodium_ready(), true just above, gave the
    // same static value when the constructor ran.
    const auto hash = m_state->hash->final();
    return check(m_state->key, m_state->sig, hash.data(), hash.size());
}

Result<> verify_file(const PublicKey& key, const Signature& sig,
                     const std::filesystem::path& path) {
    const auto read_failure = [&path](int error) {
        return fail("The file " + path.string() + " could not be read (" +
                    std::generic_category().message(error) + ")");
    };
    auto opened = open_regular_file(path, OpenFor::Reading);
    // No file at the path comes back as an empty value and is reported as ENOENT.
    if (!opened) return fail("The file " + opened.error());
    if (!*opened) return read_failure(ENOENT);
    // Taken out of its Fd, so the descriptor is closed by hand both on a read error and after the
    // loop.
    const int fd = (*opened)->release();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    StreamVerifier verifier(key, sig);
    std::vector<uint8_t> buffer(kFilePiece);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return read_failure(error);
        }
        if (got == 0) break;
        verifier.update(std::span(buffer.data(), static_cast<size_t>(got)));
    }
    ::close(fd);
    // An empty file reaches here with no update, and its empty message is checked like any other.
    return verifier.finish();
}

}  // namespace bc::minisign
