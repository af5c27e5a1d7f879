/*
 * Reads and checks the signed channel lists that announce releases. update_source takes the public
 * key from the updater plug-in settings and the base address from an environment variable or the
 * first endpoint; list_address and signature_address name the list and its signature.
 * verify_channel_list decodes the base64 key and signature, checks the minisign signature over the
 * exact list bytes, then parses the list strictly and refuses a wrong channel or a sequence below
 * the stored one. record_accepted_sequence then raises the stored sequence, so an older list is
 * refused later.
 */
#include "update/channel_list.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "support/base64.h"
#include "support/http_fetch.h"
#include "support/minisign.h"
#include "support/strict_json.h"
#include "support/utf8.h"
#include "update/record.h"

namespace bc::update {
namespace {

using Json = nlohmann::json;

// ---- UTF-8 and whitespace ----

// Unicode White_Space, the characters a text trim removes.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Trimming stops at the first sequence that does not decode, so malformed bytes at either end are
// kept rather than cut.
std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        char32_t c;
        const std::size_t length = utf8::decode(text, c);
        // A length of 0 is treated as a character that cannot be read, and it ends the front trim.
        if (length == 0 || !is_space(c)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // The last sequence starts at the last byte that is not a continuation.
        std::size_t start = text.size() - 1;
        // The scan steps back over at most three continuation bytes, because a UTF-8 sequence is
        // at most four bytes long. Example: a text ending in the bytes E3 80 80 gives start at E3.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t c;
        const std::size_t length = utf8::decode(text.substr(start), c);
        // The decoded length must reach the end of the text exactly; a cut-off sequence or a stray
        // continuation byte stops the trim.
        if (length != text.size() - start || !is_space(c)) break;
        text.remove_suffix(length);
    }
    return text;
}

// ---- Records ----

// The fields of a record, from an object by key or from an array by
// position; a field that is not there is null. False when the value is
// neither or the array is longer than the record.
bool fields_of(const Json& value, std::initializer_list<const char*> keys,
               std::vector<const Json*>& out) {
    // Every slot starts as null, so keys absent from the object, and positions past a short
    // array's end, read as missing.
    out.assign(keys.size(), nullptr);
    if (value.is_array()) {
        // Example: with the four keys of a pulled entry, a two-element array fills version and
        // why, and a five-element array is refused.
        if (value.size() > keys.size()) return false;
        for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
        return true;
    }
    if (!value.is_object()) return false;
    std::size_t i = 0;
    for (const char* key : keys) {
        const auto found = value.find(key);
        // Keys the record does not name are ignored.
        if (found != value.end()) out[i] = &*found;
        ++i;
    }
    return true;
}

bool read_text(const Json* value, std::string& out) {
    if (!value || !value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

// A text that may be left out (keeping `out` as it is).
bool read_optional_text(const Json* value, std::string& out) {
    // A missing value passes; a present value that is not a string fails, and JSON null counts as
    // present.
    return !value || read_text(value, out);
}

// A missing flag keeps its default; anything but a boolean fails.
bool read_flag(const Json* value, bool& out) {
    if (!value) return true;
    if (!value->is_boolean()) return false;
    out = value->get<bool>();
    return true;
}

bool read_text_list(const Json* value, std::vector<std::string>& out) {
    if (!value) return true;
    if (!value->is_array()) return false;
    // One non-string item fails the whole list. Items read before it stay in out, but the caller
    // then refuses the record.
    for (const Json& item : *value) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

bool read_notes(const Json& value, Notes& out) {
    std::vector<const Json*> f;
    if (!fields_of(value, {"title", "points", "fixes", "record"}, f)) return false;
    if (!read_optional_text(f[0], out.title) || !read_text_list(f[1], out.points) ||
        !read_text_list(f[2], out.fixes)) {
        return false;
    }
    // Here a JSON null counts as absent, while a null title or points list fails, because the
    // readers for those accept only a missing value or the right type.
    if (f[3] && !f[3]->is_null()) {
        std::string record;
        if (!read_text(f[3], record)) return false;
        out.record = std::move(record);
    }
    return true;
}

bool read_pulled(const Json& value, Pulled& out) {
    std::vector<const Json*> f;
    if (!fields_of(value, {"version", "why", "at", "noGoingBack"}, f)) return false;
    return read_text(f[0], out.version) && read_text(f[1], out.why) &&
           read_optional_text(f[2], out.at) && read_flag(f[3], out.no_going_back);
}

bool read_info(const Json& value, Info& out) {
    std::vector<const Json*> f;
    if (!fields_of(value, {"channel", "sequence", "pulled", "notes", "empty"}, f)) return false;
    if (!read_text(f[0], out.channel)) return false;
    // sequence is required and must pass json::get_unsigned.
    if (!f[1] || !json::get_unsigned(*f[1], out.sequence)) return false;
    if (f[2]) {
        if (!f[2]->is_array()) return false;
        for (const Json& item : *f[2]) {
            Pulled pulled;
            // One bad pulled entry refuses the whole list.
            if (!read_pulled(item, pulled)) return false;
            out.pulled.push_back(std::move(pulled));
        }
    }
    if (f[3] && !f[3]->is_null()) {
        Notes notes;
        if (!read_notes(*f[3], notes)) return false;
        out.notes = std::move(notes);
    }
    // A missing "empty" keeps out.empty as it was.
    return read_flag(f[4], out.empty);
}

bool read_manifest_value(const Json& value, Manifest& out) {
    std::vector<const Json*> f;
    if (!fields_of(value, {"version", "notes", "platforms", "brindlecove"}, f)) return false;
    if (!read_text(f[0], out.version) || !read_optional_text(f[1], out.notes)) return false;
    if (f[2] && !f[2]->is_null()) {
        if (!f[2]->is_object()) return false;
        // platforms is kept as raw JSON, with no check beyond being an object.
        out.platforms = *f[2];
    }
    // The "brindlecove" record is required; a manifest without it is refused.
    return f[3] && read_info(*f[3], out.info);
}

}  // namespace

Result<Manifest> read_manifest(std::string_view bytes) {
    auto parsed = json::parse_strict(bytes);
    Manifest manifest;
    // A parse error and a shape error give the same kNotAManifest text.
    if (!parsed || !read_manifest_value(*parsed, manifest)) return fail(std::string(kNotAManifest));
    return manifest;
}

// Gives none for an unset variable, which is not the same as a variable set to an empty text.
std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

Result<UpdateSource> update_source(const nlohmann::json& updater_settings,
                                   const EnvGetter& getenv) {
    // Without a key nothing can be verified, so this test comes first.
    const Json* pubkey = nullptr;
    if (updater_settings.is_object()) {
        const auto found = updater_settings.find("pubkey");
        if (found != updater_settings.end()) pubkey = &*found;
    }
    // A key that is present but an empty string fails the same way as a missing key.
    if (!pubkey || !pubkey->is_string() || pubkey->get_ref<const std::string&>().empty()) {
        return fail(std::string(kNoReleaseKey));
    }

    std::string base;
    const std::optional<std::string> from_env = getenv("BRINDLECOVE_UPDATE_URL");
    // A value that is not valid UTF-8 is ignored like an unset variable, and the configured
    // endpoints are used instead.
    if (from_env && utf8::valid(*from_env)) {
        // The variable names the base itself; it is not cut at a "/".
        base = *from_env;
    } else {
        const auto endpoints = updater_settings.find("endpoints");
        if (endpoints != updater_settings.end() && endpoints->is_array() && !endpoints->empty() &&
            endpoints->front().is_string()) {
            const std::string& first = endpoints->front().get_ref<const std::string&>();
            // The base is the first endpoint with its last path part removed: "a/b/latest.json"
            // gives "a/b". An endpoint with no "/" leaves the base empty.
            const std::size_t slash = first.rfind('/');
            if (slash != std::string::npos) base = first.substr(0, slash);
        }
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    // An empty base is returned as success; only a missing key is an error here.
    return UpdateSource{std::move(base), pubkey->get<std::string>()};
}

std::string list_address(std::string_view base, std::string_view channel) {
    // Example: base "x" and channel "beta" give "x/app-beta.json". Trailing slashes were already
    // removed from the base by update_source.
    return std::string(base) + "/app-" + std::string(channel) + ".json";
}

std::string signature_address(std::string_view list_address) {
    return std::string(list_address) + ".sig";
}

Result<std::string> fetch_text(const std::string& url) {
    // bc::http sends "user-agent: brindlecove-update" and "cache-control:
    // no-cache", and its defaults are the 20-second limit.
    return http::fetch_text(url);
}

Result<std::string> decode_key_text(std::string_view text) {
    // White space around the text is trimmed before base64 decoding, and the decoded bytes must
    // also be valid UTF-8.
    auto decoded = base64::decode(trim(text));
    if (!decoded || !utf8::valid(*decoded)) return fail(std::string(kNotReadable));
    return std::move(*decoded);
}

Result<Manifest> verify_channel_list(std::string_view list_bytes, std::string_view signature_text,
                                     std::string_view key_text, std::string_view channel,
                                     std::optional<std::uint64_t> stored_sequence) {
    // A blank signature fails at once with kNotSigned, before the key is read.
    if (trim(signature_text).empty()) return fail(std::string(kNotSigned));

    auto key_file = decode_key_text(key_text);
    if (!key_file) return fail(key_file.error());
    auto key = minisign::read_public_key(*key_file);
    if (!key) return fail(key.error());

    auto signature_file = decode_key_text(signature_text);
    if (!signature_file) return fail(signature_file.error());
    auto signature = minisign::read_signature(*signature_file);
    if (!signature) return fail(signature.error());

    // The signature covers the raw bytes as fetched, so the list is checked before it is parsed.
    const std::span<const std::uint8_t> message(
        reinterpret_cast<const std::uint8_t*>(list_bytes.data()), list_bytes.size());
    if (!minisign::verify(*key, *signature, message)) {
        return fail("the signature does not match the file");
    }

    auto manifest = read_manifest(list_bytes);
    if (!manifest) return manifest;
    // The channel is compared only after the signature holds, so a validly signed list for another
    // channel is still refused.
    if (manifest->info.channel != channel) {
        return fail("it is not the " + std::string(channel) + " channel");
    }
    // An equal sequence passes; only a lower one fails. Example: with 7 stored, a list numbered 6
    // fails with "(6, already saw 7)". With nothing stored, any sequence passes.
    if (stored_sequence && manifest->info.sequence < *stored_sequence) {
        return fail("it is an older list (" + std::to_string(manifest->info.sequence) +
                    ", already saw " + std::to_string(*stored_sequence) + ")");
    }
    return manifest;
}

void record_accepted_sequence(const std::filesystem::path& data_dir, const std::string& channel,
                              std::uint64_t sequence) {
    // Read afresh under the file lock, so changes made since the check began
    // survive; the stored value only ever grows.
    (void)change_update_file(data_dir, [&](UpdateFile& record) {
        // operator[] creates an entry of 0 for a new channel, so std::max then stores the new
        // sequence.
        std::uint64_t& stored = record.sequence[channel];
        stored = std::max(stored, sequence);
    });
}

}  // namespace bc::update
