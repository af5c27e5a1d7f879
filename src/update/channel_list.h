#pragma once
// Channel release lists: one signed JSON document per channel tells the
// application about its releases. Nothing in a list is believed before
// verify_channel_list has checked its signature, its channel and its
// sequence number.
//
// Threads: any; nothing here keeps state between calls. fetch_text blocks its
// thread for up to 20 seconds.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace bc::update {

// Structured notes of the offered release.
struct Notes {
    std::string title;
    std::vector<std::string> points;
    std::vector<std::string> fixes;
    std::optional<std::string> record;  // read and kept, used nowhere
    bool operator==(const Notes&) const = default;
};

// One withdrawn release.
struct Pulled {
    std::string version;
    std::string why;  // shown to the user after "was pulled:"
    std::string at;   // read and kept, not interpreted
    bool no_going_back = false;
    bool operator==(const Pulled&) const = default;
};

// The product section of a list (the key "brindlecove").
struct Info {
    std::string channel;
    std::uint64_t sequence = 0;
    std::vector<Pulled> pulled;
    std::optional<Notes> notes;
    bool empty = false;  // the list offers no release
    bool operator==(const Info&) const = default;
};

// The top level of a channel list.
struct Manifest {
    std::string version;
    std::string notes;
    // Platform key to anything; none when absent or null. Only its keys are
    // looked at here.
    std::optional<nlohmann::json> platforms;
    Info info;
    bool operator==(const Manifest&) const = default;
};

inline constexpr std::string_view kNotAManifest = "it is not a channel manifest";
inline constexpr std::string_view kNoReleaseKey = "this Brindlecove has no release key built in";
inline constexpr std::string_view kNotReadable = "not readable";
inline constexpr std::string_view kNotSigned = "it is not signed";

// Reads list bytes under the reading rules: each record an object (unknown
// keys ignored) or an array by position (only trailing elements left out);
// types exact, null only where a record allows it; no key twice anywhere.
// Every breach fails with kNotAManifest.
Result<Manifest> read_manifest(std::string_view bytes);

// Where lists come from and the key that signs them.
struct UpdateSource {
    std::string base;    // no trailing "/"
    std::string pubkey;  // the "pubkey" setting, still Base64
};

using EnvGetter = std::function<std::optional<std::string>(const char* name)>;

// The process environment, for update_source.
std::optional<std::string> process_env(const char* name);

// From the "updater" plug-in settings (an object with "pubkey" and
// "endpoints"; null when there are none) and the environment: the base
// address is BRINDLECOVE_UPDATE_URL when it is set and valid UTF-8, else the
// first endpoint up to its last "/"; trailing "/" are removed.
Result<UpdateSource> update_source(const nlohmann::json& updater_settings, const EnvGetter& getenv);

// "{base}/app-{channel}.json" and "{list}.sig".
std::string list_address(std::string_view base, std::string_view channel);
std::string signature_address(std::string_view list_address);

// One GET with the update subsystem's headers and a 20-second limit: the
// body of a 2xx answer, "{address} answered {status}" or the client's text.
Result<std::string> fetch_text(const std::string& url);

// Trims whitespace, decodes canonical Base64 and requires UTF-8; any failure
// gives kNotReadable.
Result<std::string> decode_key_text(std::string_view text);

// Checks, in this order, the first failure giving the reason: a signature is
// there, the key and the signature read as minisign files, the signature
// matches the list bytes, the bytes read as a Manifest, the list is for
// `channel`, and its sequence is not below `stored_sequence`.
Result<Manifest> verify_channel_list(std::string_view list_bytes, std::string_view signature_text,
                                     std::string_view key_text, std::string_view channel,
                                     std::optional<std::uint64_t> stored_sequence);

// Raises sequence[channel] in update.json to `sequence` unless a larger value
// is stored already; other changes made to the file meanwhile are kept.
void record_accepted_sequence(const std::filesystem::path& data_dir, const std::string& channel,
                              std::uint64_t sequence);

}  // namespace bc::update
