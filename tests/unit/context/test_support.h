#pragma once
// Helpers shared by the context tests.
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace bc::ctx::testing {

// "'sha256-<Base64>'" of the bytes, computed independently of the generator.
inline std::string csp_sha256(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char base64[45];
    EVP_EncodeBlock(base64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64), 44) + "'";
}

inline std::filesystem::path pages_dir() {
    return std::filesystem::path(BRINDLE_SOURCE_DIR) / "pages";
}

}  // namespace bc::ctx::testing
