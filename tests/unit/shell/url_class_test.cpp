// The main window's address classes: what it may show, what goes to the
// system's default programs, and what is refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/service_page.h"

namespace bc::shell {
namespace {

struct ClassCase {
    const char* address;
    std::optional<std::string> origin;
    UrlClass expected;
};

std::ostream& operator<<(std::ostream& out, const ClassCase& c) {
    return out << c.address << " with origin " << c.origin.value_or("(none)");
}

class ClassifyUrlTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassifyUrlTest, GivesTheClass) {
    const ClassCase& c = GetParam();
    auto address = url::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(classify_url(*address, c.origin), c.expected);
}

const std::string k4817 = "http://127.0.0.1:4817";

INSTANTIATE_TEST_SUITE_P(
    Guard, ClassifyUrlTest,
    ::testing::Values(
        // Our own pages, whatever the service origin.
        ClassCase{"app://pages.invalid/setup.html", std::nullopt, UrlClass::InApp},
        ClassCase{"app://pages.invalid/stopped.html#{}", k4817, UrlClass::InApp},
        ClassCase{"app://elsewhere/x", std::nullopt, UrlClass::InApp},
        ClassCase{"https://pages.invalid/x", std::nullopt, UrlClass::InApp},
        // The current service origin only.
        ClassCase{"http://127.0.0.1:4817/queue?tab=2", k4817, UrlClass::InApp},
        ClassCase{"HTTP://127.0.0.1:4817/", k4817, UrlClass::InApp},
        ClassCase{"http://127.0.0.1:4817/queue", std::nullopt, UrlClass::Outside},
        ClassCase{"http://127.0.0.1:4818/queue", k4817, UrlClass::Outside},
        ClassCase{"https://127.0.0.1:4817/", k4817, UrlClass::Outside},
        ClassCase{"http://localhost:4817/", k4817, UrlClass::Outside},
        // A service on port 80: the origin keeps ":80", the parsed address
        // drops it; its own addresses still stay in the window.
        ClassCase{"http://127.0.0.1/queue", std::string("http://127.0.0.1:80"), UrlClass::InApp},
        ClassCase{"http://127.0.0.1:80/queue", std::string("http://127.0.0.1:80"), UrlClass::InApp},
        ClassCase{"about:blank", std::nullopt, UrlClass::InApp},
        ClassCase{"about:blank#top", std::nullopt, UrlClass::Refused},
        ClassCase{"about:srcdoc", std::nullopt, UrlClass::Refused},
        ClassCase{"https://example.com/a", k4817, UrlClass::Outside},
        ClassCase{"mailto:someone@example.com", k4817, UrlClass::Outside},
        ClassCase{"file:///etc/passwd", k4817, UrlClass::Refused},
        ClassCase{"data:text/html,hi", std::nullopt, UrlClass::Refused},
        ClassCase{"javascript:alert(1)", std::nullopt, UrlClass::Refused},
        ClassCase{"brindlecove://queue", std::nullopt, UrlClass::Refused},
        ClassCase{"ftp://example.com/", std::nullopt, UrlClass::Refused}));

}  // namespace
}  // namespace bc::shell
