/*
 * Builds the application context from the build's embedded constants on its own thread with an 8
 * MiB stack. run_context_thread starts that thread and joins it at once; the thread runs
 * context_thread_body, which calls build_generated_context to assemble the configuration with its
 * build placeholders filled, the identity, the command authority and, last, the window icon.
 * Broken constants throw std::logic_error inside the thread, where the entry routine catches them
 * and marks the shared job as failed, and run_context_thread then ends the process with code 101.
 */
#include "context/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "context/embedded.h"

namespace bc::ctx {

namespace {

std::vector<std::string> strings(std::span<const std::string_view> views) {
    return {views.begin(), views.end()};
}

// The release settings are build options: config/app.json names where they go
// with placeholders, the build supplies the values.
void fill_build_settings(nlohmann::ordered_json& value) {
    // Only a string that equals a whole placeholder is replaced; object keys are never visited,
    // and any other scalar is left as it is.
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "@BRINDLE_UPDATE_ENDPOINT@")
            value = BRINDLE_UPDATE_ENDPOINT;
        else if (text == "@BRINDLE_UPDATE_PUBKEY@")
            value = BRINDLE_UPDATE_PUBKEY;
        return;
    }
    // Objects and arrays are walked to any depth, so a placeholder is replaced wherever it is
    // nested.
    if (value.is_structured())
        for (auto& item : value) fill_build_settings(item);
}

AppConfig make_config(const embedded::Configuration& c) {
    AppConfig config;
    config.product_name = c.product_name;
    config.version = c.version;
    config.identifier = c.identifier;
    config.content_security_policy = c.content_security_policy;
    config.pages_folder = c.pages_folder;
    config.bundle_icons = strings(c.bundle_icons);
    config.notices_file = c.notices_file;
    config.external_programs = strings(c.external_programs);
    // With exceptions off, malformed text parses to a discarded value, so malformed text and valid
    // JSON that is not an object (an array, say) both end in the same logic_error.
    config.plugin_settings = nlohmann::ordered_json::parse(c.plugin_settings, nullptr, false);
    if (config.plugin_settings.is_discarded() || !config.plugin_settings.is_object())
        throw std::logic_error("the built-in plug-in settings are not a JSON object");
    fill_build_settings(config.plugin_settings);
    return config;
}

std::optional<Image> window_icon(int large_icon_size, const IconDecoder& decode) {
    // Example: a size of 0 becomes 32, and the decoded 32 by 32 image must then carry exactly 32 *
    // 32 * 4 = 4096 bytes.
    const int size = large_icon_size > 0 ? large_icon_size : 32;
    Result<Image> image = decode ? decode(embedded::icon_png(), size)
                                 : Result<Image>(fail("No image decoder was given."));
    // A decoder result that reports success but has a non-positive side or a pixel buffer of the
    // wrong length is turned into a failure, so an icon that is returned always fits the Image
    // layout.
    if (image && (image->width <= 0 || image->height <= 0 ||
                  image->rgba.size() != std::size_t(image->width) * std::size_t(image->height) * 4))
        image = fail("The decoded image's pixels do not match its size.");
    if (!image) {
        std::fprintf(stderr, "warning: the default window icon could not be loaded: %s\n",
                     image.error().c_str());
        return std::nullopt;
    }
    return std::move(*image);
}

AppIdentity make_identity(const embedded::Configuration& c) {
    auto version = semver::parse(c.version);
    if (!version)
        throw std::logic_error("the built-in version \"" + std::string(c.version) +
                               "\" is not a semantic version");
    return AppIdentity{std::string(c.product_name), std::move(*version), std::string(c.authors),
                       std::string(c.description), std::string(c.package_name)};
}

std::shared_ptr<CommandAuthority> make_authority(const embedded::Configuration& c) {
    std::vector<LocalCapability> capabilities;
    for (const auto& cap : c.capabilities)
        capabilities.push_back(
            {std::string(cap.identifier), strings(cap.windows), strings(cap.permissions)});
    auto authority = build_authority(c.commands, capabilities);
    if (!authority) throw std::logic_error(authority.error());
    return std::move(*authority);
}

}  // namespace

std::string_view app_icon_png() {
    return embedded::icon_png();
}

AppContext build_generated_context(PageSet pages, int large_icon_size, const IconDecoder& decode) {
    const embedded::Configuration& constants = embedded::configuration();
    AppContext context;
    context.config = make_config(constants);
    context.pages = std::move(pages);
    context.identity = make_identity(constants);
    context.authority = make_authority(constants);
    // Last: the desktop's decoder may wait for its toolkit to start.
    context.default_window_icon = window_icon(large_icon_size, decode);
    return context;
}

void context_thread_body(std::optional<AppContext>& slot, PageSet pages, int large_icon_size,
                         const IconDecoder& decode) {
    slot = build_generated_context(std::move(pages), large_icon_size, decode);
}

namespace {

struct ContextJob {
    PageSet pages;
    int large_icon_size;
    // A pointer, because the caller's decoder stays alive while run_context_thread blocks in the
    // join.
    const IconDecoder* decode;
    std::optional<AppContext> context;
    bool failed = false;
};

// Catches every exception so that none leaves the start routine; the failure is recorded in the
// job and reported by the joining thread.
void* context_thread_main(void* argument) {
    auto* job = static_cast<ContextJob*>(argument);
    try {
        context_thread_body(job->context, std::move(job->pages), job->large_icon_size,
                            *job->decode);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread 'context' failed: %s\n", e.what());
        job->failed = true;
    } catch (...) {
        std::fprintf(stderr, "thread 'context' failed with an unknown error\n");
        job->failed = true;
    }
    return nullptr;
}

}  // namespace

AppContext run_context_thread(PageSet pages, int large_icon_size, const IconDecoder& decode) {
    // 8 << 20 bytes is 8 * 1048576 = 8388608, the 8 MiB that the error message names.
    constexpr std::size_t kStackSize = std::size_t{8} << 20;
    ContextJob job{std::move(pages), large_icon_size, &decode, std::nullopt, false};

    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attributes, kStackSize);
        pthread_t thread;
        // Each step runs only while rc is still 0, so rc ends up holding the error number of the
        // first call that failed, which strerror then describes.
        if (rc == 0) rc = pthread_create(&thread, &attributes, context_thread_main, &job);
        pthread_attr_destroy(&attributes);
        // The join also makes the thread's writes to job visible here before they are read.
        if (rc == 0) rc = pthread_join(thread, nullptr);
    }
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(101);
    }
    if (job.failed || !job.context) {
        std::fprintf(stderr, "the application context failed while being created\n");
        std::exit(101);
    }
    return std::move(*job.context);
}

}  // namespace bc::ctx
