#include "support/lazy_library.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace bc {
namespace {

// A library that is not installed: every lookup gives nullptr (the forwarders'
// cue to return their failure value), and stderr gets one sentence naming the
// library and the loader's reason, however many threads and calls ask.
TEST(LazyLibraryTest, MissingLibraryGivesNullAndOneSentence) {
    static LazyLibrary& missing =
        *new LazyLibrary("libbrindle-not-installed.so.1", "for this test");
    testing::internal::CaptureStderr();
    std::vector<std::thread> callers;
    std::vector<void*> found(4, reinterpret_cast<void*>(1));
    for (size_t i = 0; i < found.size(); ++i)
        callers.emplace_back([&found, i] {
            found[i] =
                reinterpret_cast<void*>(lazy_function<size_t(const char*)>(missing, "strlen"));
        });
    for (auto& caller : callers) caller.join();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::all_of(found.begin(), found.end(), [](void* f) { return f == nullptr; }));
    EXPECT_EQ(said.rfind("The library libbrindle-not-installed.so.1, needed for this test, could "
                         "not be loaded: ",
                         0),
              0u)
        << said;
    EXPECT_NE(said.find("No such file"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    const auto errors = LazyLibrary::open_all();
    EXPECT_EQ(errors, std::vector<std::string>{said.substr(0, said.size() - 1)});
}

// An installed library (the C library stands in for one) is opened on the first lookup and its
// functions work through the pointer; a name it lacks gives nullptr and a sentence.
TEST(LazyLibraryTest, InstalledLibraryResolvesItsFunctions) {
    static LazyLibrary& libc = *new LazyLibrary("libc.so.6", "for this test");
    EXPECT_EQ(libc.open_error(), "");
    BC_LAZY_REAL(libc, strlen);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(real("brindle"), 7u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(libc.symbol("brindle_no_such_function"), nullptr);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("The library libc.so.6 has no function brindle_no_such_function", 0), 0u)
        << said;
}

}  // namespace
}  // namespace bc
