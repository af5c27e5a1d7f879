// Arbitrary text through the minisign readers and the Base64 decoder. The input is split at
// its first NUL into a key text and a signature text; each reader also gets the whole input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/base64.h"
#include "support/minisign.h"

namespace {

void check_base64(std::string_view text) {
    const auto bytes = bc::base64::decode(text);
    // Canonical text only: what decodes must encode back to the very same text.
    if (bytes && bc::base64::encode(*bytes) != text) std::abort();
    const auto again = bc::base64::decode(bc::base64::encode(text));
    if (!again || *again != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string_view key_text = input.substr(0, split);
    const std::string_view sig_text =
        split == std::string_view::npos ? input : input.substr(split + 1);

    check_base64(input);
    (void)bc::minisign::read_public_key(input);
    (void)bc::minisign::read_signature(input);

    const auto key = bc::minisign::read_public_key(key_text);
    const auto sig = bc::minisign::read_signature(sig_text);
    if (sig) {
        for (const unsigned char c : sig->trusted_comment) {
            if ((c < 0x20 && c != '\t') || c == 0x7f) std::abort();
        }
    }
    if (key && sig) {
        const auto message = std::span(data, size);
        const auto whole = bc::minisign::verify(*key, *sig, message);
        bc::minisign::StreamVerifier stream(*key, *sig);
        stream.update(message.first(size / 2));
        stream.update(message.subspan(size / 2));
        if (whole.has_value() != stream.finish().has_value()) std::abort();
    }
    return 0;
}
