// Updater::download against a release server on the loopback interface, with keys and
// signatures made by the minisign program at test time.
#include "update/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "framework/updater.h"
#include "updater_fixtures.h"

namespace {

using bc::fw::Updater;
using bc::fw::UpdaterRelease;
using bc::fw::UpdaterSettings;
using bc::test::LoopbackServer;
using bc::test::payload;
using bc::test::SigningKey;
using bc::test::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// 64 MiB, far beyond the 1 MiB cap used in the size-cap test, so a download that does not stop
// early would be plainly visible.
constexpr size_t kHuge = 64u << 20;

// Copies the text into a byte vector, for comparing with what download returns.
std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

class UpdaterDownloadTest : public ::testing::Test {
  protected:
    // The keys and the 3 MiB body are made once for the whole suite. The second key goes in its
    // own subfolder of the same temporary folder.
    static void SetUpTestSuite() {
        s_keys = new TempDir;
        s_key = new SigningKey(s_keys->path());
        fs::create_directories(s_keys->path() / "other");
        s_other_key = new SigningKey(s_keys->path() / "other");
        s_body = new std::string(payload(3 << 20));
    }
    // The keys are deleted before s_keys, the folder that holds them.
    static void TearDownTestSuite() {
        delete s_key;
        delete s_other_key;
        delete s_keys;
        delete s_body;
    }

    void SetUp() override {
        // The test is skipped before any route is registered or the server started, either when
        // minisign is not on PATH or when the key could not be made.
        if (!bc::test::on_path("minisign") || !s_key->ok()) GTEST_SKIP() << "minisign is missing";
        auto& server = m_http.server();
        // For each request, records how many Accept headers came, the Accept value and the
        // X-Release-Token. It then serves the body with a Content-Length.
        server.Get("/installer",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       {
                           std::lock_guard lock(m_mutex);
                           m_requests.push_back({request.get_header_value_count("Accept"),
                                                 request.get_header_value("Accept"),
                                                 request.get_header_value("X-Release-Token")});
                       }
                       response.set_content(*s_body, "application/octet-stream");
                   });
        // The same bytes without a Content-Length.
        server.Get("/installer-chunked", [](const httplib::Request&, httplib::Response& response) {
            // Pieces of 100,000 bytes: 3,145,728 bytes make 31 full pieces and a last one of
            // 45,728, after which done() ends the chunked body.
            response.set_chunked_content_provider(
                "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                    const size_t length = std::min<size_t>(100'000, s_body->size() - offset);
                    sink.write(s_body->data() + offset, length);
                    if (offset + length == s_body->size()) sink.done();
                    return true;
                });
        });
        // Sends part of the body, then nothing more until the test ends.
        server.Get("/stalls", [this](const httplib::Request&, httplib::Response& response) {
            // Announces the full size but writes only the first 1000 bytes. Returning false once
            // m_stopping is set ends the response, so the server thread is held until TearDown.
            response.set_content_provider(
                s_body->size(), "application/octet-stream",
                [this](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0) return sink.write(s_body->data(), 1000);
                    while (!m_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return false;
                });
        });
        // One byte every 100 ms: never a stall.
        server.Get("/trickles", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(
                s_body->size(), "application/octet-stream",
                [this](size_t offset, size_t, httplib::DataSink& sink) {
                    // Gives up after five seconds, so that a client without a lower bound fails.
                    if (m_stopping || offset >= 50) return false;
                    // Each gap of 100 ms stays well below the 1 s timeout, so only a rate check
                    // can fail this transfer.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return sink.write(s_body->data() + offset, 1);
                });
        });
        // Never answers at all.
        server.Get("/silent", [this](const httplib::Request&, httplib::Response& response) {
            while (!m_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The status is set only after m_stopping, so within the client's timeout no status
            // line or headers are ever sent.
            response.status = 500;
        });
        // Announces 64 MiB and streams 'z' blocks of at most 64 KiB, recording how far it got. The
        // second callback marks m_stream ended when the server closes the stream.
        server.Get("/huge-announced", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(
                kHuge, "application/octet-stream",
                [this](size_t offset, size_t length, httplib::DataSink& sink) {
                    const std::string block(std::min<size_t>(length, 64 << 10), 'z');
                    m_stream.sent = offset + block.size();
                    return sink.write(block.data(), block.size());
                },
                [this](bool) { m_stream.ended = true; });
        });
        server.Get("/huge-chunked", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream",
                [this](size_t offset, httplib::DataSink& sink) {
                    // sent is updated before the end check, so it also moves on the call that ends
                    // the body.
                    const std::string block(64 << 10, 'z');
                    m_stream.sent = offset + block.size();
                    if (offset >= kHuge) {
                        sink.done();
                        return true;
                    }
                    return sink.write(block.data(), block.size());
                },
                [this](bool) { m_stream.ended = true; });
        });
        m_http.start();
    }

    // Lets the blocked /stalls, /trickles and /silent handlers return. TearDown runs before the
    // members are destroyed, so the server can then shut down.
    void TearDown() override { m_stopping = true; }

    // The 1 s timeout is what the stall test's bounds of 900 ms and 5 s rest on. The defaults of
    // 512 MiB and 60 s keep the cap and the rate check out of the other tests.
    Updater updater(size_t max_download_bytes = std::size_t(512) << 20,
                    std::chrono::milliseconds min_rate_window = std::chrono::seconds(60)) const {
        UpdaterSettings settings;
        settings.min_rate_window = min_rate_window;
        settings.endpoints = {m_http.address("/app-stable.json")};
        settings.pubkey = s_key->pubkey();
        settings.timeout = std::chrono::seconds(1);
        settings.temp_dir = m_temp.path();
        settings.max_download_bytes = max_download_bytes;
        return Updater(settings, nullptr);
    }

    // An empty signature means a fresh signature of the body with s_key, so this helper cannot
    // send an empty signature.
    UpdaterRelease release(const std::string& path, std::string signature = "") const {
        return {"0.2.0",
                m_http.address(path),
                {},
                signature.empty() ? s_key->sign(*s_body) : signature};
    }

    // Passes kHuge, so m_stream can judge whether the stream ended before all of it was sent.
    void expect_stream_stopped_early() { m_stream.expect_stopped_early(kHuge); }

    static inline TempDir* s_keys = nullptr;
    static inline SigningKey* s_key = nullptr;
    static inline SigningKey* s_other_key = nullptr;
    // Suite-wide objects shared by every test, created in SetUpTestSuite and read by the route
    // handlers.
    static inline std::string* s_body = nullptr;

    TempDir m_temp;
    LoopbackServer m_http;
    std::mutex m_mutex;
    // One record per /installer request, read under m_mutex.
    struct Seen {
        size_t accept_count;
        std::string accept;
        std::string token;
    };
    std::vector<Seen> m_requests;
    // Atomic because the server's handler threads poll it while the test thread sets it.
    std::atomic<bool> m_stopping{false};
    bc::test::StreamRecord m_stream;
};

// Records what the download reported, in order.
struct Progress {
    std::vector<std::pair<size_t, std::optional<std::uint64_t>>> chunks;
    size_t chunks_before_finish = 0;
    int finished = 0;

    bc::fw::ChunkHandler on_chunk() {
        return [this](size_t length, std::optional<std::uint64_t> total) {
            chunks.emplace_back(length, total);
        };
    }
    bc::fw::FinishHandler on_finish() {
        return [this] {
            ++finished;
            chunks_before_finish = chunks.size();
        };
    }
    size_t sum() const {
        size_t total = 0;
        for (const auto& chunk : chunks) total += chunk.first;
        return total;
    }
};

// The reported total is the body size when a Content-Length is sent, and empty for the chunked
// route. Both must give the exact body in more than one chunk, with a single finish after the last
// chunk.
TEST_F(UpdaterDownloadTest, ReportsEveryChunkThenFinishesWithTheVerifiedBody) {
    for (const auto& [path, total] :
         {std::pair<std::string, std::optional<std::uint64_t>>{"/installer", s_body->size()},
          std::pair<std::string, std::optional<std::uint64_t>>{"/installer-chunked", {}}}) {
        SCOPED_TRACE(path);
        Progress progress;
        const auto body =
            updater().download(release(path), progress.on_chunk(), progress.on_finish());
        ASSERT_TRUE(body.has_value()) << body.error();
        EXPECT_EQ(*body, bytes_of(*s_body));
        EXPECT_GT(progress.chunks.size(), 1u);
        EXPECT_EQ(progress.sum(), s_body->size());
        for (const auto& chunk : progress.chunks) EXPECT_EQ(chunk.second, total);
        EXPECT_EQ(progress.finished, 1);
        EXPECT_EQ(progress.chunks_before_finish, progress.chunks.size());
    }
}

TEST_F(UpdaterDownloadTest, BothSignatureKindsVerify) {
    // The legacy kind signs the bytes themselves and is checked once the body is complete.
    const auto body = updater().download(
        release("/installer", s_key->sign(*s_body, SigningKey::Kind::Legacy)), {}, {});
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(body->size(), s_body->size());
}

// The release's lowercase "accept" still replaces the default: the server sees one Accept header,
// not two.
TEST_F(UpdaterDownloadTest, SendsAcceptOctetStreamUnlessTheReleaseNamesOne) {
    ASSERT_TRUE(updater().download(release("/installer"), {}, {}).has_value());
    auto given = release("/installer");
    given.headers = {{"accept", "application/x-tar"}, {"X-Release-Token", "t0k3n"}};
    ASSERT_TRUE(updater().download(given, {}, {}).has_value());

    std::lock_guard lock(m_mutex);
    ASSERT_EQ(m_requests.size(), 2u);
    EXPECT_EQ(m_requests[0].accept_count, 1u);
    EXPECT_EQ(m_requests[0].accept, "application/octet-stream");
    EXPECT_EQ(m_requests[1].accept_count, 1u);
    EXPECT_EQ(m_requests[1].accept, "application/x-tar");
    EXPECT_EQ(m_requests[1].token, "t0k3n");
}

// A value holding CR LF fails the download with an error naming the header, and the server never
// receives a request.
TEST_F(UpdaterDownloadTest, AHeaderThatWouldBreakItsLineIsNotSent) {
    auto given = release("/installer");
    given.headers = {{"X-Note", "a\r\nX-Injected: yes"}};
    const auto result = updater().download(given, {}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("X-Note"), std::string::npos) << result.error();
    std::lock_guard lock(m_mutex);
    EXPECT_TRUE(m_requests.empty());
}

// /not-there has no route. The 404 ends the download before any chunk or finish is reported.
TEST_F(UpdaterDownloadTest, AnErrorStatusFailsWithoutReadingTheBody) {
    Progress progress;
    const auto result =
        updater().download(release("/not-there"), progress.on_chunk(), progress.on_finish());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the server answered 404");
    EXPECT_TRUE(progress.chunks.empty());
    EXPECT_EQ(progress.finished, 0);
}

// Both routes fail with the same words after about the 1 s timeout. /stalls has already delivered
// its 1000 bytes by then, and /silent none.
TEST_F(UpdaterDownloadTest, AStalledServerIsCutOffByTheTimeLimit) {
    for (const auto& [path, sent] : {std::pair{"/stalls", 1000u}, std::pair{"/silent", 0u}}) {
        SCOPED_TRACE(path);
        Progress progress;
        const auto started = Clock::now();
        const auto result =
            updater().download(release(path), progress.on_chunk(), progress.on_finish());
        const auto took = Clock::now() - started;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "the server stopped answering");
        EXPECT_EQ(progress.sum(), sent);
        EXPECT_EQ(progress.finished, 0);
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

// The window is shrunk from a minute to a second: 10 bytes a second never stall the transfer,
// but stay far below the minimum rate of 1 KB/s.
TEST_F(UpdaterDownloadTest, ATrickleBelowTheMinimumRateFailsAtTheEndOfTheWindow) {
    Progress progress;
    const auto started = Clock::now();
    const auto result =
        updater(std::size_t(512) << 20, std::chrono::seconds(1))
            .download(release("/trickles"), progress.on_chunk(), progress.on_finish());
    const auto took = Clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the download was too slow");
    EXPECT_GT(progress.sum(), 0u);
    EXPECT_EQ(progress.finished, 0);
    // /trickles itself gives up only after 5 s, so failing sooner shows that the one-second window
    // ended the download.
    EXPECT_LT(took, std::chrono::seconds(5));
    // The window sees the sentence the update window shows.
    EXPECT_EQ(bc::update::download_error_text(result.error()),
              "The download did not finish (the download was too slow).");
}

// The cap is 1 MiB (1,048,576 bytes) for both a stream with a Content-Length and one without.
// Progress never goes past the cap, finish is never called, and m_stream is reset so each route is
// judged on its own.
TEST_F(UpdaterDownloadTest, TheSizeCapStopsTheDownloadAtOnce) {
    for (const char* path : {"/huge-announced", "/huge-chunked"}) {
        SCOPED_TRACE(path);
        m_stream.reset();
        Progress progress;
        const auto result =
            updater(1 << 20).download(release(path), progress.on_chunk(), progress.on_finish());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "the server sent more than 1048576 bytes");
        EXPECT_LE(progress.sum(), 1u << 20);
        EXPECT_EQ(progress.finished, 0);
        expect_stream_stopped_early();
    }
    // Exactly at the cap is allowed.
    EXPECT_TRUE(updater(s_body->size()).download(release("/installer"), {}, {}).has_value());
}

TEST_F(UpdaterDownloadTest, ASignatureThatDoesNotFitRefusesTheBytesAndKeepsNothing) {
    std::string other_bytes = *s_body;
    // Flips the lowest bit of the middle byte, so the bytes differ from the served body by one
    // bit.
    other_bytes[other_bytes.size() / 2] ^= 1;
    struct Case {
        const char* what;
        std::string signature;
    };
    const std::vector<Case> cases = {
        {"bytes differ", s_key->sign(other_bytes)},
        {"bytes differ, legacy", s_key->sign(other_bytes, SigningKey::Kind::Legacy)},
        {"another key", s_other_key->sign(*s_body)},
        {"not Base64", "not a signature"},
        {"Base64 of no signature file", bc::base64::encode(std::string_view("hello"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Progress progress;
        const auto result = updater().download(release("/installer", c.signature),
                                               progress.on_chunk(), progress.on_finish());
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find("signature"), std::string::npos) << result.error();
    }
    // After all these refusals, nothing is left in the download's temporary folder.
    EXPECT_TRUE(fs::is_empty(m_temp.path()));

    // A built-in key that cannot be read fails in words the update flow reads as a bad release.
    UpdaterSettings settings = updater().settings();
    // A built-in key that cannot be used fails with an error that mentions "public key".
    settings.pubkey = "bm90IGEga2V5";
    const auto result = Updater(settings, nullptr).download(release("/installer"), {}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("public key"), std::string::npos) << result.error();
}

}  // namespace
