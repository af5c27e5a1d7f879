// Updater::check against a release server on the loopback interface: which release document
// gives which release, and which is refused.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "framework/updater.h"
#include "updater_fixtures.h"

namespace {

using bc::fw::Updater;
using bc::fw::UpdaterBuilder;
using bc::fw::UpdaterRelease;
using bc::fw::UpdaterSettings;
using bc::test::LoopbackServer;
using nlohmann::json;

// Dereferences the parse result without looking at it, so this helper is only given version text
// written in this file that parses.
bc::semver::Version version(const char* text) {
    return *bc::semver::parse(text);
}

// One loopback server answers /app-stable.json with whatever text serve() last stored, and m_asked
// collects every question the version test is asked, so each test can swap documents between
// checks and then see what the updater asked about.
class UpdaterCheckTest : public ::testing::Test {
  protected:
    // The handler runs on the server's own thread and reads m_document under m_mutex, because the
    // test thread may replace it at any time. The route is registered before start() so the first
    // request already finds it.
    void SetUp() override {
        m_http.server().Get("/app-stable.json",
                            [this](const httplib::Request&, httplib::Response& response) {
                                std::lock_guard lock(m_mutex);
                                response.set_content(m_document, "application/json");
                            });
        m_http.start();
    }

    // Stores the dumped text. A document that is not valid JSON cannot go through here, which is
    // why the refusal test writes m_document itself.
    void serve(const json& document) {
        std::lock_guard lock(m_mutex);
        m_document = document.dump();
    }

    // The running version 0.1.6 is what the version-test cases compare against: 0.1.7 is newer,
    // and 0.1.6 and 0.1.6-rc.1 are not.
    UpdaterSettings settings() const {
        UpdaterSettings settings;
        settings.endpoints = {m_http.address("/app-stable.json")};
        settings.running = version("0.1.6");
        settings.timeout = std::chrono::seconds(5);
        return settings;
    }

    // An updater whose version test records what it was asked and answers `answer`.
    Updater updater(bool answer = true) {
        // The lambda appends the running and offered versions as text before answering, so a test
        // can tell both whether the test was asked and with which parsed versions.
        return Updater(settings(), [this, answer](const auto& running, const auto& release) {
            m_asked.emplace_back(bc::semver::to_string(running), bc::semver::to_string(release));
            return answer;
        });
    }

    LoopbackServer m_http;
    // Guards m_document between the server thread and the test thread.
    std::mutex m_mutex;
    std::string m_document;
    // Pairs of running version and offered version, in the order asked.
    std::vector<std::pair<std::string, std::string>> m_asked;
};

// The installer entry every accepted document should yield. Several tests compare the release's
// url and signature against these two values.
const json kEntry = {{"url", "https://dl.example/brindlecove-0.2.0.tar.gz"},
                     {"signature", "c2lnbmF0dXJl"}};

// The same release is expected from every case. The linux-x86_64 key is chosen over other platform
// keys, and a top-level url and signature are used when "platforms" is absent or null.
TEST_F(UpdaterCheckTest, TakesThisPlatformsEntryOrTheTopLevelInstaller) {
    struct Case {
        const char* what;
        json document;
    };
    const std::vector<Case> cases = {
        {"platforms entry",
         {{"version", "0.2.0"},
          {"notes", "n"},
          {"platforms",
           {{"windows-x86_64", {{"url", "https://dl.example/win.exe"}, {"signature", "d2lu"}}},
            {"linux-x86_64", kEntry}}}}},
        {"top level, pub_date with offset",
         {{"version", "0.2.0"},
          {"pub_date", "2024-02-29T13:05:09.25+01:00"},
          {"url", kEntry["url"]},
          {"signature", kEntry["signature"]}}},
        {"platforms null counts as absent",
         {{"version", "0.2.0"},
          {"platforms", nullptr},
          {"pub_date", nullptr},
          {"url", kEntry["url"]},
          {"signature", kEntry["signature"]}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.document);
        // The outer result fails only when the document is refused. An empty inner value means the
        // document was read but nothing is offered.
        const auto result = updater().check();
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(result->has_value());
        // The third member is left empty in the expectation, so notes and pub_date do not show up
        // in the compared release.
        EXPECT_EQ(**result, (UpdaterRelease{"0.2.0", kEntry["url"], {}, kEntry["signature"]}));
    }
}

// The release keeps the version text exactly as served, but the version test receives the parsed
// version without the leading v.
TEST_F(UpdaterCheckTest, ALeadingVIsReadButTheVersionTextStaysAsWritten) {
    serve({{"version", "v0.2.0-beta.1"}, {"platforms", {{"linux-x86_64", kEntry}}}});
    const auto result = updater().check();
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->version, "v0.2.0-beta.1");
    // A single check asks the version test exactly once.
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_EQ(m_asked[0], (std::pair<std::string, std::string>{"0.1.6", "0.2.0-beta.1"}));
}

// Whatever the test answers wins over version order: 0.0.9 is taken with yes, and 9.0.0 is dropped
// with no. Both checks share m_asked, which ends at 2.
TEST_F(UpdaterCheckTest, TheVersionTestDecides) {
    serve({{"version", "0.0.9"}, {"platforms", {{"linux-x86_64", kEntry}}}});
    // An older release is delivered when the test says yes (a going back needs that) ...
    auto result = updater(true).check();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->has_value());
    // ... and a newer one is not when it says no.
    serve({{"version", "9.0.0"}, {"platforms", {{"linux-x86_64", kEntry}}}});
    result = updater(false).check();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(m_asked.size(), 2u);

    // Without a test, only a newer release is taken.
    for (const auto& [offered, taken] :
         {std::pair{"0.1.7", true}, std::pair{"0.1.6", false}, std::pair{"0.1.6-rc.1", false}}) {
        serve({{"version", offered}, {"platforms", {{"linux-x86_64", kEntry}}}});
        // A null version test leaves only the default rule. Under that rule an equal version is
        // refused, and so is a pre-release of the running version, which sorts below it.
        result = Updater(settings(), nullptr).check();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->has_value(), taken) << offered;
    }
}

// Every case must fail, with an error that holds failure_holds. The version test must never be
// reached for a document that is refused.
TEST_F(UpdaterCheckTest, RefusesDocumentsItCannotUse) {
    struct Case {
        const char* what;
        std::string document;
        std::string failure_holds;
    };
    const auto with = [](json extra) {
        json document = {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", kEntry}}}};
        // update() replaces top-level keys whole, so the "platforms" case drops the linux-x86_64
        // entry instead of adding to it.
        document.update(extra);
        return document.dump();
    };
    // When no entry fits, the error names the platform key it looked for. The "0.2" case lacks a
    // patch number, and the last case is cut-off JSON text.
    const std::vector<Case> cases = {
        {"no entry for this platform",
         with({{"platforms", {{"windows-x86_64", kEntry}, {"linux-aarch64", kEntry}}}}),
         "linux-x86_64"},
        {"neither platforms nor a top-level installer", json{{"version", "0.2.0"}}.dump(),
         "linux-x86_64"},
        {"pub_date not RFC 3339", with({{"pub_date", "2024-02-30T10:00:00Z"}}), "pub_date"},
        {"pub_date without offset", with({{"pub_date", "2024-02-01T10:00:00"}}), "pub_date"},
        {"pub_date a number", with({{"pub_date", 1700000000}}), "pub_date"},
        {"version not semantic", with({{"version", "0.2"}}), "0.2"},
        {"no version", json{{"platforms", {{"linux-x86_64", kEntry}}}}.dump(), "version"},
        {"installer address not http",
         with({{"platforms",
                {{"linux-x86_64", {{"url", "file:///etc/passwd"}, {"signature", "eA=="}}}}}}),
         "http"},
        {"not JSON", "{\"version\": \"0.2.0\"", "JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Written directly, not through serve(), because the "not JSON" case is raw text with
            // no json value behind it.
            std::lock_guard lock(m_mutex);
            m_document = c.document;
        }
        const auto result = updater().check();
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(c.failure_holds), std::string::npos) << result.error();
    }
    // Checked once after the loop, so it covers every case.
    EXPECT_TRUE(m_asked.empty()) << "the version test was asked about a refused document";
}

// The 4000-character notes push the body past the 1000-byte cap. The error names the endpoint
// address and the cap.
TEST_F(UpdaterCheckTest, ADocumentOverTheCapIsRefused) {
    serve({{"version", "0.2.0"},
           {"notes", std::string(4000, 'n')},
           {"platforms", {{"linux-x86_64", kEntry}}}});
    auto capped = settings();
    capped.max_document_bytes = 1000;
    const auto result = Updater(capped, nullptr).check();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), capped.endpoints[0] + " sent more than 1000 bytes");
}

// /missing.json has no route, so the server answers it 404 and check moves on to the second
// endpoint. With only the failing endpoint left, its status becomes the error.
TEST_F(UpdaterCheckTest, AnEndpointThatFailsGivesWayToTheNext) {
    serve({{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", kEntry}}}});
    auto two = settings();
    two.endpoints = {m_http.address("/missing.json"), m_http.address("/app-stable.json")};
    const auto result = Updater(two, nullptr).check();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->has_value());

    two.endpoints = {m_http.address("/missing.json")};
    EXPECT_EQ(Updater(two, nullptr).check().error(), two.endpoints[0] + " answered 404");
}

// set_endpoints refuses anything but web addresses, including a bare path, and echoes the refused
// text in its error.
TEST_F(UpdaterCheckTest, TheBuilderAcceptsOnlyWebEndpoints) {
    UpdaterBuilder builder(settings());
    for (const char* refused : {"file:///tmp/app-stable.json", "ftp://example.org/app.json",
                                "not an address", "/download/app-stable.json"}) {
        SCOPED_TRACE(refused);
        const auto result = builder.set_endpoints({refused});
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(refused), std::string::npos) << result.error();
    }
    // A refused replacement leaves the endpoints as they were.
    ASSERT_TRUE(builder.build().has_value());
    // build() can be called more than once on the same builder, and each refused set_endpoints
    // left the original endpoints in place.
    EXPECT_EQ(builder.build()->settings().endpoints, settings().endpoints);

    serve({{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", kEntry}}}});
    ASSERT_TRUE(builder.set_endpoints({m_http.address("/app-stable.json")}).has_value());
    // A version test that always says no. An empty result below shows that build() carried it into
    // the Updater.
    builder.set_version_test([](const auto&, const auto&) { return false; });
    const auto built = builder.build();
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto result = built->check();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value()) << "the version test set on the builder was not used";

    // An empty endpoint list is accepted by set_endpoints but refused by build().
    ASSERT_TRUE(builder.set_endpoints({}).has_value());
    EXPECT_FALSE(builder.build().has_value());
    auto unchecked = settings();
    unchecked.endpoints = {"file:///etc/passwd"};
    // build() also checks endpoints that came in through the constructor's settings, not only
    // those passed to set_endpoints.
    EXPECT_FALSE(UpdaterBuilder(unchecked).build().has_value());
}

}  // namespace
