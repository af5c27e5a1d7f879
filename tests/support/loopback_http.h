#pragma once
// A cpp-httplib server on a free loopback port, listening on its own thread,
// a body to serve, and the server's record of one long response, for tests
// that check that a client stops reading early. Header-only: only the test programs that link
// cpp-httplib include it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace bc::test {

class LoopbackServer {
  public:
    LoopbackServer() = default;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() {
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }

    // Routes are added here before start().
    httplib::Server& server() { return m_server; }
    void start() {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_port, 0);
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    int port() const { return m_port; }
    std::string address(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

  private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

// A body of `size` bytes that change from place to place, so a piece lost,
// repeated or out of order shows.
inline std::string payload(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return bytes;
}

// What the server sent of a long response, and whether the response ended.
struct StreamRecord {
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> ended{false};

    void reset() {
        sent = 0;
        ended = false;
    }
    // The server's side of a refused stream of `total` bytes: it ends, long
    // before its end.
    void expect_stopped_early(std::size_t total) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(ended) << "the server is still sending";
        EXPECT_LT(sent.load(), total / 2);
    }
};

}  // namespace bc::test
