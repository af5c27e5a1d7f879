#pragma once
// Reading and checking minisign public keys and signatures (Ed25519).
//
// Two signature kinds exist: the legacy one ("Ed") signs the message bytes themselves, the
// pre-hashed one ("ED") signs the BLAKE2b-512 hash of the message. Either way a second, global
// signature covers the first signature followed by the trusted comment, so the comment cannot
// be changed either. Thread-safe; no shared state.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace bc::minisign {

struct PublicKey {
    std::array<uint8_t, 8> key_id;
    std::array<uint8_t, 32> key;
};

struct Signature {
    bool prehashed;  // "ED": the signature covers BLAKE2b-512 of the message
    std::array<uint8_t, 8> key_id;
    std::array<uint8_t, 64> signature;
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature;
};

// Reader failures. They end up inside a longer sentence shown to the user.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kMissingUntrustedComment =
    "The untrusted comment line is missing from the minisign data";
inline constexpr std::string_view kMissingTrustedComment =
    "The trusted comment line is missing from the minisign data";
inline constexpr std::string_view kControlInTrustedComment =
    "The trusted comment of the minisign signature holds a control character";

// The one failure of every check below, whatever did not match.
inline constexpr std::string_view kMismatch = "the signature does not match the file";

// A public-key file as minisign writes it ("untrusted comment: ..." line, then the key line),
// or the key line alone. Line ends may be LF or CRLF.
Result<PublicKey> read_public_key(std::string_view text);

// A signature file: the untrusted comment line, the signature line, "trusted comment: ..." and
// the global signature line. Line ends may be LF or CRLF. A trusted comment holding a carriage
// return or any other control character but the tab is refused: what a verifier shows as the
// comment must be exactly what was signed.
Result<Signature> read_signature(std::string_view text);

// Checks the signature of the whole message held in memory.
Result<> verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> message);

// Checks a signature over a message that arrives in pieces. The pre-hashed kind keeps only a
// BLAKE2b state; the legacy kind has to keep the whole message, because Ed25519 reads it twice.
class StreamVerifier {
  public:
    StreamVerifier(const PublicKey& key, const Signature& sig);
    ~StreamVerifier();
    StreamVerifier(StreamVerifier&&) noexcept;
    StreamVerifier& operator=(StreamVerifier&&) noexcept;

    void update(std::span<const uint8_t> chunk);
    // The verdict over everything given to update. Call once.
    Result<> finish();

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Reads the file in pieces and checks the signature over its bytes. A file that cannot be
// read gives a sentence naming it.
Result<> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& path);

}  // namespace bc::minisign
