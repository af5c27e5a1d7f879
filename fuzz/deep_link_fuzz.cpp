// Reads arbitrary bytes as a deep link and as a second start's message.
// A deep link's path must always be safe: it starts with "/", has no "//",
// no backslash, no ".." segment, no control or non-ASCII bytes, is "/" or
// starts with an accepted place, and reads back as itself. A message that
// decodes must encode and decode to the same value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/second_start.h"
#include "shell/deep_links.h"

namespace {

void fail(const char* what, std::string_view input, std::string_view path) {
    std::fprintf(stderr, "%s\n  input: %.*s\n  path:  %.*s\n", what, static_cast<int>(input.size()),
                 input.data(), static_cast<int>(path.size()), path.data());
    std::abort();
}

constexpr std::array<std::string_view, 9> kAccepted{
    "p", "me", "queue", "audit", "users", "sessions", "projects", "resources", "containers"};

void check_path(std::string_view input, const std::string& full) {
    if (full.empty() || full[0] != '/') fail("path does not start with /", input, full);
    for (unsigned char c : full)
        if (c < 0x20 || c >= 0x7f) fail("path has a control or non-ASCII byte", input, full);
    const std::string path = full.substr(0, full.find('?'));
    if (path.find("//") != std::string::npos) fail("path has //", input, full);
    if (path.find('\\') != std::string::npos) fail("path has a backslash", input, full);
    if (path.size() > 1 && path.back() == '/') fail("path ends with /", input, full);
    size_t start = 1;
    std::string_view first;
    for (;;) {
        const size_t slash = path.find('/', start);
        std::string_view segment = std::string_view(path).substr(
            start, slash == std::string::npos ? slash : slash - start);
        if (start == 1) first = segment;
        if (segment == "..") fail("path has a .. segment", input, full);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    bool accepted = full == "/";
    for (auto place : kAccepted) accepted = accepted || first == place;
    if (!accepted) fail("path is not in an accepted place", input, full);

    auto again = bc::shell::deep_link_path("brindlecove://" + full.substr(1));
    if (!again || *again != full)
        fail("path does not read back as itself", input, again ? *again : "(none)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto path = bc::shell::deep_link_path(input)) check_path(input, *path);
    if (auto path = bc::shell::deep_link_path("brindlecove://" + std::string(input)))
        check_path(input, *path);

    if (auto start = bc::fw::decode_second_start(input)) {
        auto again = bc::fw::decode_second_start(bc::fw::encode_second_start(*start));
        if (!again || !(*again == *start)) fail("message does not round-trip", input, "");
    }
    return 0;
}
