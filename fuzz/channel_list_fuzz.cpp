// The channel-list reader and the verification in front of it on arbitrary
// bytes: no crash, and a list that reads gives a consistent judgement.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "update/channel_list.h"
#include "update/judgement.h"

namespace {

using namespace bc::update;

// A minisign public key (Base64 of the key file) whose secret half was
// thrown away: nothing fuzzed here can carry a valid signature.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzQ1RjZDMTRENjczNDZDOApSV1RJUm5QV0ZH"
    "eGZ4TjdMb1QzQlFuLzMvOVhwMHF2TVRvS3ozcGhDVjJGUnNVNVNaQ1FNL1JLNwo=";

void check_order(std::string_view a, std::string_view b) {
    const auto forward = compare_versions(a, b);
    const auto backward = compare_versions(b, a);
    if ((forward < 0) != (backward > 0) || (forward == 0) != (backward == 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    (void)decode_key_text(bytes);
    // The input as list and as signature: exercises the key and signature
    // readers; it can never verify.
    if (verify_channel_list(bytes, bytes, kKey, "stable", 0)) std::abort();

    const auto manifest = read_manifest(bytes);
    if (!manifest) {
        if (manifest.error() != kNotAManifest) std::abort();
        return 0;
    }
    for (const std::string& running :
         {std::string("0.1.6"), std::string("v0.1.6+b"), manifest->version}) {
        const ReleaseVerdict verdict = judge_release(*manifest, running);
        (void)check_line(verdict, running, manifest->info.channel);
        if (const auto* newer = std::get_if<verdict::Newer>(&verdict)) {
            if (!accepts_release(*manifest, running, newer->version)) std::abort();
        } else if (const auto* back = std::get_if<verdict::PulledGoBack>(&verdict)) {
            if (!accepts_release(*manifest, running, back->to)) std::abort();
        } else if (accepts_release(*manifest, running, manifest->version)) {
            std::abort();
        }
        check_order(manifest->version, running);
    }
    for (const Pulled& entry : manifest->info.pulled) check_order(entry.version, manifest->version);
    return 0;
}
