// The streaming download's body reader and its answers to a server that does not keep to its
// word, against servers on the loopback interface.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_download.h"
#include "support/http_fetch.h"
#include "support/loopback_http.h"
#include "support/loopback_socket.h"

namespace {

using bc::http::download;
using bc::test::payload;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Answers every connection with the same bytes, written in parts with a pause after each, then
// closes it: an answer can say anything, Content-Length included.
class CannedServer {
  public:
    struct Part {
        std::string bytes;
        std::chrono::milliseconds pause{0};
    };

    explicit CannedServer(std::vector<Part> parts)
        : m_parts(std::move(parts)),
          m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
          m_port(bc::test::bind_loopback(m_fd)) {
        m_thread = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        m_stopping = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/file"; }

  private:
    void serve() {
        while (!m_stopping) {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) return;
            char request[4096];
            (void)::read(client, request, sizeof request);
            for (const Part& part : m_parts) {
                if (m_stopping) break;
                (void)::send(client, part.bytes.data(), part.bytes.size(), MSG_NOSIGNAL);
                const auto until = Clock::now() + part.pause;
                while (!m_stopping && Clock::now() < until) std::this_thread::sleep_for(10ms);
            }
            ::close(client);
        }
    }

    std::vector<Part> m_parts;
    int m_fd;
    int m_port;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

std::string head(size_t content_length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
}

// Collects what a body reader is given, on whatever thread.
struct ReadBeside {
    std::string bytes;
    size_t pieces = 0;
    size_t largest = 0;
    bc::http::BodyReader reader() {
        return [this](std::span<const std::uint8_t> piece) {
            bytes.append(piece.begin(), piece.end());
            ++pieces;
            largest = std::max(largest, piece.size());
        };
    }
};

class DownloadReaderTest : public ::testing::Test {
  protected:
    static constexpr size_t kSize =
        (5 << 20) + 12345;  // past several reader pieces and a huge page

    void SetUp() override {
        m_http.server().Get("/announced",
                            [this](const httplib::Request&, httplib::Response& response) {
                                response.set_content(m_body, "application/octet-stream");
                            });
        // No Content-Length: the body grows, and moves, while the reader reads it.
        m_http.server().Get(
            "/chunked", [this](const httplib::Request&, httplib::Response& response) {
                response.set_chunked_content_provider(
                    "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                        const size_t length = std::min<size_t>(100'000, m_body.size() - offset);
                        sink.write(m_body.data() + offset, length);
                        if (offset + length == m_body.size()) sink.done();
                        return true;
                    });
            });
        m_http.start();
    }
    std::string address(const std::string& path) const { return m_http.address(path); }

    const std::string m_body = payload(kSize);
    bc::test::LoopbackServer m_http;
};

TEST_F(DownloadReaderTest, TheReaderIsGivenEveryByteInOrderBeforeTheBodyComesBack) {
    for (const char* path : {"/announced", "/chunked"}) {
        SCOPED_TRACE(path);
        ReadBeside beside;
        size_t reported = 0;
        const auto body = download(
            address(path), {}, [&](auto chunk, auto) { reported += chunk.size(); },
            beside.reader());
        ASSERT_TRUE(body.has_value()) << body.error();
        EXPECT_EQ(text_of(*body), m_body);
        EXPECT_EQ(reported, m_body.size());
        EXPECT_EQ(beside.bytes.size(), m_body.size());
        EXPECT_TRUE(beside.bytes == m_body) << "the reader was given other bytes";
        EXPECT_GT(beside.pieces, 1u);
        EXPECT_LE(beside.largest, size_t(1) << 20);
    }
}

TEST_F(DownloadReaderTest, AReaderThatThrowsEndsTheTransferWithItsText) {
    size_t given = 0;
    const auto body =
        download(address("/chunked"), {}, {}, [&](std::span<const std::uint8_t> piece) {
            given += piece.size();
            throw std::runtime_error("the reader had enough");
        });
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), "the reader had enough");
    EXPECT_GT(given, 0u);
    EXPECT_LT(given, m_body.size());
}

// Content-Length is the server's word only: a body that ends before it is a broken transfer,
// and bytes past it are not part of the body. Either way the reader sees exactly what is kept.
TEST(DownloadContentLengthTest, ALengthThatLiesNeverGivesMoreOrOtherBytesThanAnnounced) {
    const std::string bytes = payload(300'000);
    {
        CannedServer longer({{head(bytes.size() + 1000) + bytes, 0ms}});
        ReadBeside beside;
        testing::internal::CaptureStderr();
        const auto body = download(longer.address(), {}, {}, beside.reader());
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(body.has_value()) << "a body shorter than announced was taken as whole";
        EXPECT_EQ(body.error(), "the connection broke off");
        EXPECT_TRUE(bytes.starts_with(beside.bytes));
    }
    {
        CannedServer shorter({{head(1000) + bytes, 0ms}});
        ReadBeside beside;
        const auto body = download(shorter.address(), {}, {}, beside.reader());
        ASSERT_TRUE(body.has_value()) << body.error();
        EXPECT_EQ(text_of(*body), bytes.substr(0, 1000));
        EXPECT_EQ(beside.bytes, bytes.substr(0, 1000));
    }
}

// Bytes keep coming, so no stretch is long enough to be a stall: only the limit on the whole
// request ends it.
TEST(FetchTextLimitTest, ABodyThatNeverEndsRunsIntoTheLimitOnTheWholeRequest) {
    std::vector<CannedServer::Part> parts{{head(1000), 0ms}};
    for (int i = 0; i < 100; ++i) parts.push_back({"x", 100ms});
    CannedServer trickle(parts);
    const auto started = Clock::now();
    const auto result = bc::http::fetch_text(trickle.address(), {.timeout = 1s});
    const auto took = Clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the server stopped answering");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
}

}  // namespace
