#pragma once
// The constant tables that the build-time generator (tools/embed) writes from
// config/ and pages/. Only the context library reads them; everyone else goes
// through PageSet, AppConfig and the authority.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bc::ctx::embedded {

struct Asset {
    std::string_view path;    // with a leading "/"
    std::string_view stored;  // brotli-compressed bytes
    std::size_t size = 0;     // bytes once decompressed
};

struct PageScriptHash {
    std::string_view path;  // an HTML page
    std::string_view hash;  // "'sha256-<Base64>'" of its inline module script
};

struct PageTables {
    std::span<const Asset> assets;
    // Perfect-hash slots: index into `assets` or -1; a power of two in size.
    std::span<const std::int32_t> slots;
    std::uint32_t seed = 0;
    std::span<const std::string_view> shared_hashes;  // the page kit's script
    std::span<const PageScriptHash> page_hashes;
};

// One capability file: a group of windows of the local pages and the
// permissions granted to them.
struct Capability {
    std::string_view identifier;
    std::span<const std::string_view> windows;
    std::span<const std::string_view> permissions;
};

struct Configuration {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view content_security_policy;
    std::string_view pages_folder;
    std::span<const std::string_view> bundle_icons;
    std::string_view notices_file;
    std::span<const std::string_view> external_programs;
    std::string_view plugin_settings;  // JSON text, keys in the file's order
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
    std::span<const std::string_view> commands;  // the application's own commands
    std::span<const Capability> capabilities;
};

const PageTables& page_tables();
const Configuration& configuration();
std::string_view icon_png();  // the largest PNG of the bundle icons

}  // namespace bc::ctx::embedded
