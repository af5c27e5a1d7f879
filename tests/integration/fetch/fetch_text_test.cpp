// fetch_text against a real HTTP server on the loopback interface.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "support/http_fetch.h"
#include "support/loopback_http.h"
#include "support/loopback_socket.h"

namespace {

using bc::http::fetch_text;
using bc::http::FetchOptions;
using Clock = std::chrono::steady_clock;

// 50u << 20 is 52,428,800 bytes. The huge routes below send this much, far past the 1048576-byte
// cap that their expected error texts name, so finishing such a body would mean the cap was
// ignored.
constexpr size_t kHuge = 50u << 20;

// A socket bound to a free loopback port; listening or not, it never accepts.
class SilentPort {
  public:
    // With listening true, the kernel queues a client's connection, but nothing ever accepts it or
    // reads the request, so the client waits until its time limit. With false, the port is bound
    // but not listening, so connecting fails at once.
    explicit SilentPort(bool listening)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
          m_port(bc::test::bind_loopback(m_fd, listening)) {}
    ~SilentPort() { ::close(m_fd); }
    int port() const { return m_port; }

  private:
    int m_fd;
    int m_port;
};

// The handlers run on the server's threads while the test body runs on its own. Anything a handler
// writes is guarded by m_mutex or kept in m_stream, and the test reads it only after fetch_text
// has returned.
class FetchTextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The request headers are copied under the lock so the first test can check what the
        // client sent once its fetch is done.
        m_http.server().Get("/list",
                            [this](const httplib::Request& request, httplib::Response& response) {
                                std::lock_guard lock(m_mutex);
                                m_user_agent = request.get_header_value("User-Agent");
                                m_cache_control = request.get_header_value("Cache-Control");
                                response.set_content(body(), "application/json");
                            });
        m_http.server().Get("/broken", [](const httplib::Request&, httplib::Response& response) {
            response.status = 500;
            response.set_content("internal trouble", "text/plain");
        });
        // The redirect carries its own body, so a client that returned that body instead of
        // following to /list would fail the comparison in FollowsRedirectsWithinHttp.
        m_http.server().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/list");
            response.set_content("this body belongs to the redirect", "text/plain");
        });
        // A redirect out of HTTP into the file scheme, which fetch_text must refuse rather than
        // read the local file.
        m_http.server().Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("file:///etc/hostname");
        });
        // Exactly 1000 bytes, so that a cap of 1000 passes and a cap of 999 fails by one byte.
        m_http.server().Get("/exactly-1000",
                            [](const httplib::Request&, httplib::Response& response) {
                                response.set_content(std::string(1000, 'x'), "text/plain");
                            });
        // Chunked, with no Content-Length, so the client can only learn the size by reading. The
        // provider writes 64 KiB blocks until kHuge, which takes 800 blocks. A false return from
        // sink.write means the client has gone, and returning false stops the provider there.
        m_http.server().Get("/huge-chunked",
                            [this](const httplib::Request&, httplib::Response& response) {
                                response.set_chunked_content_provider(
                                    "application/octet-stream",
                                    [this](size_t, httplib::DataSink& sink) {
                                        const std::string block(64 << 10, 'z');
                                        while (m_stream.sent < kHuge) {
                                            if (!sink.write(block.data(), block.size()))
                                                return false;
                                            m_stream.sent += block.size();
                                        }
                                        sink.done();
                                        return true;
                                    },
                                    [this](bool) { m_stream.ended = true; });
                            });
        // Content-Length kHuge is announced up front, so the client can refuse from the header
        // alone. Each call writes at most 64 KiB and records how far the stream got.
        m_http.server().Get(
            "/huge-announced", [this](const httplib::Request&, httplib::Response& response) {
                response.set_content_provider(
                    kHuge, "application/octet-stream",
                    [this](size_t offset, size_t length, httplib::DataSink& sink) {
                        const std::string block(std::min<size_t>(length, 64 << 10), 'z');
                        if (!sink.write(block.data(), block.size())) return false;
                        m_stream.sent = offset + block.size();
                        return true;
                    },
                    [this](bool) { m_stream.ended = true; });
            });
        m_http.start();
    }

    std::string address(const std::string& path) const { return m_http.address(path); }

    // The length 28 is given explicitly because the embedded NUL would otherwise end the literal
    // early: 19 bytes of JSON, CR LF, NUL, two invalid bytes and " end" make 28.
    static std::string body() {
        // Bytes that a text-minded client might change: NUL, CR LF, invalid UTF-8.
        return std::string("{\"version\":\"1.2.3\"}\r\n\0\xff\xfe end", 28);
    }

    // The huge routes' total size is handed to StreamRecord for its check on how far the stream
    // got before it ended.
    void expect_stream_stopped_early() { m_stream.expect_stopped_early(kHuge); }

    // Guards m_user_agent and m_cache_control, which the /list handler writes on a server thread.
    std::mutex m_mutex;
    std::string m_user_agent;
    std::string m_cache_control;
    bc::test::StreamRecord m_stream;
    // Last, so that it stops before anything its handlers use goes away.
    bc::test::LoopbackServer m_http;
};

TEST_F(FetchTextTest, ReturnsTheBodyUnchangedAndSendsOurHeaders) {
    const auto result = fetch_text(address("/list"));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, body());
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_user_agent, "brindlecove-update");
    EXPECT_EQ(m_cache_control, "no-cache");
}

TEST_F(FetchTextTest, FollowsRedirectsWithinHttp) {
    const auto moved = fetch_text(address("/moved"));
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(*moved, body());

    const auto to_file = fetch_text(address("/to-file"));
    ASSERT_FALSE(to_file.has_value()) << "followed a redirect to a local file";
}

TEST_F(FetchTextTest, OtherStatusesNameTheAddressAsGiven) {
    // The address is reported exactly as passed in, with its odd spelling.
    const std::string missing =
        "http://127.0.0.1:" + std::to_string(m_http.port()) + "/app-stable.json";
    // The uppercase scheme and the "/a/../" segment still reach /broken and its 500. The error
    // must repeat this spelling as given, not a tidied form.
    const std::string odd = "HTTP://127.0.0.1:" + std::to_string(m_http.port()) + "/a/../broken";
    for (const auto& [url, status] : {std::pair{missing, 404}, std::pair{odd, 500}}) {
        const auto result = fetch_text(url);
        ASSERT_FALSE(result.has_value()) << url;
        EXPECT_EQ(result.error(), url + " answered " + std::to_string(status));
    }
}

// The body size equal to the cap is accepted; a cap one byte smaller fails, and the error names
// the address and the cap.
TEST_F(FetchTextTest, CapsTheBodySize) {
    EXPECT_EQ(fetch_text(address("/exactly-1000"), {.max_bytes = 1000}).value_or("?").size(),
              1000u);
    EXPECT_EQ(fetch_text(address("/exactly-1000"), {.max_bytes = 999}).error(),
              address("/exactly-1000") + " sent more than 999 bytes");
}

// No max_bytes is given, so the default cap of 1048576 applies. The ten-second bound and the
// stream check show the client quit long before the 800 blocks were sent.
TEST_F(FetchTextTest, RefusesAStreamedBodyOverTheCapWithoutReadingIt) {
    const auto started = Clock::now();
    const auto result = fetch_text(address("/huge-chunked"));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), address("/huge-chunked") + " sent more than 1048576 bytes");
    expect_stream_stopped_early();
}

TEST_F(FetchTextTest, RefusesAnAnnouncedLengthOverTheCapAtOnce) {
    const auto result = fetch_text(address("/huge-announced"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), address("/huge-announced") + " sent more than 1048576 bytes");
    expect_stream_stopped_early();
}

// The listening socket never accepts, so only the 2 s limit can end the call. The lower bound of
// 1900 ms shows it waited roughly that long rather than failing early.
TEST(FetchTextTransportTest, AServerThatNeverAnswersRunsIntoTheTimeLimit) {
    SilentPort silent(true);
    const auto started = Clock::now();
    const auto result = fetch_text("http://127.0.0.1:" + std::to_string(silent.port()) + "/list",
                                   {.timeout = std::chrono::seconds(2)});
    const auto took = Clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the server stopped answering");
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));
}

// People read the failure; the client's own description goes to standard error.
TEST(FetchTextTransportTest, TransportFailuresGiveAPlainCauseAndLogTheClientsDescription) {
    SilentPort closed(false);  // bound but not listening: connections are refused
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/list";
    // url is what is fetched, cause is the plain text the result must carry, and logged is a piece
    // of the client's own description expected on standard error.
    struct Case {
        std::string url, cause, logged;
    };
    // "/app-stable.json" has no scheme or host, and the file and ftp addresses have the wrong
    // scheme; all three must fail with the same cause.
    const std::vector<Case> cases = {
        {refused, "the server could not be reached",
         "Failed to connect to 127.0.0.1 port " + std::to_string(closed.port())},
        {"/app-stable.json", "the download address is not a web address", "URL"},  // no base
        {"file:///etc/hostname", "the download address is not a web address", "file"},
        {"ftp://127.0.0.1/list", "the download address is not a web address", "ftp"},
    };
    // Standard error is captured per case, so each case's "http: <url>: " line is checked against
    // that case alone.
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const auto result = fetch_text(c.url);
        const std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result.has_value()) << c.url;
        EXPECT_EQ(result.error(), c.cause) << c.url;
        EXPECT_NE(logged.find("http: " + c.url + ": "), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
}

}  // namespace
