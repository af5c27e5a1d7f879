/*
 * Tests the application context made by build_generated_context and run_context_thread. A stub
 * icon decoder records each call it receives and returns a blank image. This lets the tests check
 * the configured values, the plugin settings order, the identity parsed from the version, and how
 * the window icon size is chosen. They also check that a failed or inconsistent icon leaves no
 * icon and prints one warning line. Other tests check that the context thread has a stack of at
 * least 8 MiB and that a throwing build exits with code 101.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>

#include "context/app_context.h"
#include "context/embedded.h"

namespace bc::ctx {
namespace {

// A decoder that records the size it was asked for and answers with a
// plain image of that size.
struct StubDecoder {
    std::vector<int> sizes;
    std::vector<std::size_t> png_sizes;
    // The lambda captures this, so the stub must outlive every build that uses its decoder. Each
    // image has 4 bytes per pixel, so size 32 gives 4096 bytes.
    IconDecoder decoder() {
        return [this](std::string_view png, int size) -> Result<Image> {
            sizes.push_back(size);
            png_sizes.push_back(png.size());
            return Image{std::vector<std::uint8_t>(std::size_t(size) * size * 4, 0x7f), size, size};
        };
    }
};

// stderr is captured so the build's warnings stay out of the test log, and the captured text is
// thrown away.
AppContext quiet_build(int size, const IconDecoder& decode) {
    ::testing::internal::CaptureStderr();
    AppContext context = build_generated_context(PageSet(), size, decode);
    ::testing::internal::GetCapturedStderr();
    return context;
}

TEST(AppContextTest, ConfigurationValues) {
    StubDecoder stub;
    const AppContext context = quiet_build(32, stub.decoder());
    const AppConfig& c = context.config;
    EXPECT_EQ(c.product_name, "Brindlecove");
    EXPECT_EQ(c.version, "0.1.6");
    EXPECT_EQ(c.identifier, "brindlecove.desktop");
    // "brindlecove.desktop" is 11 + 1 + 7 = 19 characters. Checking the length catches trailing
    // bytes that an equality check printed to the terminal could hide.
    EXPECT_EQ(c.identifier.size(), 19u);
    EXPECT_EQ(c.content_security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "font-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; "
              "base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(c.content_security_policy.size(), 193u);
    EXPECT_EQ(c.pages_folder, "../pages");
    EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns",
                                                        "icons/icon.ico"}));
    EXPECT_EQ(c.notices_file, "windows/NOTICES.txt");
    EXPECT_EQ(c.external_programs, std::vector<std::string>{"binaries/brindlecove"});
}

TEST(AppContextTest, PluginSettingsInOrder) {
    StubDecoder stub;
    const auto settings = quiet_build(32, stub.decoder()).config.plugin_settings;
    ASSERT_TRUE(settings.is_object());
    std::vector<std::string> keys;
    // Collecting the keys in iteration order checks that "deep-link" comes before "updater", the
    // order the settings were written in.
    for (const auto& [key, value] : settings.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"deep-link", "updater"}));
    EXPECT_EQ(settings["deep-link"].dump(), R"({"desktop":{"schemes":["brindlecove"]}})");

    const auto& updater = settings["updater"];
    keys.clear();
    for (const auto& [key, value] : updater.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
    ASSERT_TRUE(updater["endpoints"].is_array());
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    const std::string endpoint = updater["endpoints"][0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/download/app-stable.json")) << endpoint;
    // The build fills in its release settings; no placeholder is left over.
    EXPECT_TRUE(updater["pubkey"].is_string());
    // No '@' may appear anywhere in the dumped settings.
    EXPECT_EQ(settings.dump().find('@'), std::string::npos) << settings.dump();
    EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");
}

TEST(AppContextTest, IdentityRunsVersionOfTheConfiguration) {
    StubDecoder stub;
    const AppContext context = quiet_build(32, stub.decoder());
    const AppIdentity& id = context.identity;
    EXPECT_EQ(id.name, "Brindlecove");
    EXPECT_EQ(id.version.major, 0u);
    EXPECT_EQ(id.version.minor, 1u);
    EXPECT_EQ(id.version.patch, 6u);
    EXPECT_TRUE(id.version.pre.empty());
    EXPECT_TRUE(id.version.build.empty());
    // Turning the parsed version back into a string must reproduce the configured text "0.1.6"
    // exactly.
    EXPECT_EQ(semver::to_string(id.version), context.config.version);
    EXPECT_EQ(id.authors, "");
    EXPECT_EQ(id.description,
              "Brindlecove as a desktop app: Brindlecove on this computer, in its own window");
    EXPECT_EQ(id.description.size(), 77u);
    EXPECT_EQ(id.package_name, "brindlecove-desktop");
    ASSERT_TRUE(context.authority);
}

TEST(AppContextTest, WindowIconSize) {
    // A size of zero or less falls back to 32, and any positive size is used as given. For
    // example, -4 leads to a decoder call with 32. Each build calls the decoder exactly once.
    const std::pair<int, int> cases[] = {{0, 32}, {-4, 32}, {1, 1}, {48, 48}, {256, 256}};
    for (const auto& [asked, used] : cases) {
        StubDecoder stub;
        const AppContext context = quiet_build(asked, stub.decoder());
        ASSERT_EQ(stub.sizes, std::vector<int>{used}) << asked;
        ASSERT_TRUE(context.default_window_icon) << asked;
        EXPECT_EQ(context.default_window_icon->width, used);
        EXPECT_EQ(context.default_window_icon->height, used);
        // The decoder receives the whole embedded PNG, not a slice of it.
        EXPECT_EQ(stub.png_sizes[0], embedded::icon_png().size());
    }
    EXPECT_TRUE(embedded::icon_png().starts_with("\x89PNG\r\n\x1a\n"));
}

// There are three kinds of failure: a decoder error, an image whose 3 bytes cannot fill 32 by 32
// by 4, and an empty IconDecoder. Each must leave no icon, print exactly one warning line, and
// still build the rest of the context.
TEST(AppContextTest, IconFailureLeavesNoIconAndWarns) {
    const IconDecoder failing = [](std::string_view, int) -> Result<Image> {
        return fail("Unrecognized image file format");
    };
    const IconDecoder inconsistent = [](std::string_view, int size) -> Result<Image> {
        return Image{std::vector<std::uint8_t>(3), size, size};
    };
    for (const IconDecoder& decode : {failing, inconsistent, IconDecoder()}) {
        ::testing::internal::CaptureStderr();
        const AppContext context = build_generated_context(PageSet(), 0, decode);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(context.default_window_icon);
        EXPECT_NE(err.find("warning: the default window icon could not be loaded"),
                  std::string::npos)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // The rest of the context is there all the same.
        EXPECT_EQ(context.config.identifier, "brindlecove.desktop");
        EXPECT_TRUE(context.authority);
    }
    ::testing::internal::CaptureStderr();
    // The warning includes the decoder's own error message.
    EXPECT_NE(build_generated_context(PageSet(), 0, failing).config.identifier, "");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Unrecognized image file format"),
              std::string::npos);
}

// An icon size of 0 leads to a single decode at 32. The embedded pages and the local grants come
// back with the context the thread built.
TEST(AppContextTest, ContextThreadHandsBackTheContextAndItsPages) {
    StubDecoder stub;
    const AppContext context = run_context_thread(embedded_pages(), 0, stub.decoder());
    EXPECT_EQ(stub.sizes, std::vector<int>{32});
    EXPECT_EQ(context.config.version, "0.1.6");
    EXPECT_TRUE(context.pages.get("/index.html"));
    EXPECT_TRUE(context.authority->allows("retry", Caller{"main", "app://pages.invalid", true}));
}

// 8 << 20 is 8,388,608 bytes. pthread_getattr_np reports the stack size of the thread that the
// decoder runs on.
TEST(AppContextTest, ContextThreadRunsOnAnEightMebibyteStack) {
    // A decoder runs on the context thread, so it can look at its stack.
    std::size_t stack = 0;
    const IconDecoder probe = [&](std::string_view, int size) -> Result<Image> {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        return Image{std::vector<std::uint8_t>(std::size_t(size) * size * 4), size, size};
    };
    run_context_thread(PageSet(), 16, probe);
    EXPECT_GE(stack, std::size_t{8} << 20);
}

TEST(AppContextDeathTest, FailedBuildExitsWith101) {
    // The threadsafe style re-runs the test binary for the death test, which is suited to code
    // that starts threads, as run_context_thread does.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const IconDecoder throwing = [](std::string_view, int) -> Result<Image> {
        throw std::logic_error("broken constant");
    };
    // An exception thrown while the context is being built must end the process with code 101. Its
    // text must come first, followed, possibly on a later line, by the context failure line.
    EXPECT_EXIT(run_context_thread(PageSet(), 32, throwing), ::testing::ExitedWithCode(101),
                "broken constant(.|\n)*application context failed while being created");
}

}  // namespace
}  // namespace bc::ctx
