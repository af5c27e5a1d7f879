// OpenSSL's digests (libcrypto), loaded on the first file hashed or signature
// checked (see support/lazy_library.h). Only the functions our code calls,
// each with the header's own declaration.
#include <openssl/evp.h>

#include "support/lazy_library.h"

namespace {

bc::LazyLibrary& crypto_library = *new bc::LazyLibrary("libcrypto.so.3", "to compute digests");

}  // namespace

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new(void) {
    BC_LAZY_REAL(crypto_library, EVP_MD_CTX_new);
    return real ? real() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* context) {
    BC_LAZY_REAL(crypto_library, EVP_MD_CTX_free);
    if (real) real(context);
}

const EVP_MD* EVP_sha256(void) {
    BC_LAZY_REAL(crypto_library, EVP_sha256);
    return real ? real() : nullptr;
}

const EVP_MD* EVP_blake2b512(void) {
    BC_LAZY_REAL(crypto_library, EVP_blake2b512);
    return real ? real() : nullptr;
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
    BC_LAZY_REAL(crypto_library, EVP_DigestInit_ex);
    return real ? real(context, type, engine) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t size) {
    BC_LAZY_REAL(crypto_library, EVP_DigestUpdate);
    return real ? real(context, data, size) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size) {
    BC_LAZY_REAL(crypto_library, EVP_DigestFinal_ex);
    return real ? real(context, digest, size) : 0;
}

}  // extern "C"
