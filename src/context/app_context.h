#pragma once
// The application context: the configuration, the embedded pages, the default
// window icon, the identity and the permission authority, built once at start
// from constants that the build generated from config/ and pages/, and never
// changed afterwards.
//
// The context library sees neither GTK nor GLib: the desktop backend hands in
// the theme's large-icon size and a PNG decoder.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/authority.h"
#include "context/page_set.h"
#include "support/result.h"
#include "support/semver.h"

namespace bc::ctx {

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;
    std::string pages_folder;                    // relative to the configuration folder
    std::vector<std::string> bundle_icons;       // relative to the configuration folder
    std::string notices_file;                    // relative to the configuration folder
    std::vector<std::string> external_programs;  // relative to the configuration folder
    nlohmann::ordered_json plugin_settings;      // "deep-link", then "updater"
};

struct AppIdentity {
    std::string name;
    semver::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Image {
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row
    int width = 0;
    int height = 0;
};

struct AppContext {
    AppConfig config;
    PageSet pages;
    std::optional<Image> default_window_icon;
    AppIdentity identity;
    std::shared_ptr<CommandAuthority> authority;
};

// Decodes PNG bytes into a square image of `size` pixels.
using IconDecoder = std::function<Result<Image>(std::string_view png_bytes, int size)>;

// The application icon as PNG bytes (the largest of the bundle icons), for a
// backend that draws it at sizes of its own.
std::string_view app_icon_png();

// The application identifier the build put in, without building the
// context: what a second start needs to find the running instance.
std::string built_in_identifier();
// The product name the build put in, likewise: what a start that ends before
// the context is built names itself with.
std::string built_in_product_name();

// Builds the context. `large_icon_size` is the system's large-icon size; 0 or
// less means 32. A window icon that cannot be decoded leaves the context
// without one, with a warning on standard error. Broken constants (a version
// that is not a semantic version, a window pattern that does not compile)
// throw std::logic_error: they can only come from a broken build, and
// run_context_thread ends the process on them.
AppContext build_generated_context(PageSet pages, int large_icon_size, const IconDecoder& decode);

// The context thread's body: builds the context into `slot`.
void context_thread_body(std::optional<AppContext>& slot, PageSet pages, int large_icon_size,
                         const IconDecoder& decode);

// Runs context_thread_body on a thread with an 8 MiB stack and waits for it
// at once. If the thread cannot be started, the process ends with "unable to
// create thread with 8MiB stack" and the system's reason; if the build fails,
// the thread's failure and one line naming the failed context creation go to
// standard error and the process exits with code 101.
AppContext run_context_thread(PageSet pages, int large_icon_size, const IconDecoder& decode);

}  // namespace bc::ctx
