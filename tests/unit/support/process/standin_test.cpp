// The stand-in service, run through bc::proc as the application runs it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/line_reader.h"
#include "support/loopback_port.h"
#include "support/loopback_socket.h"
#include "support/process.h"

using bc::proc::Child;
using bc::proc::EnvVars;
using bc::proc::Fd;
using bc::proc::LineReader;
using bc::proc::SpawnOptions;
using bc::proc::Stdio;

namespace {

const std::string kStandin = BRINDLE_BINARY_DIR "/app/brindlecove";
const std::string kToken = "tok-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrs";

struct Sidecar {
    Child child;
    LineReader out;
};

Sidecar start(EnvVars env) {
    env.emplace_back("BRINDLECOVE_SIDECAR_TOKEN", kToken);
    SpawnOptions options;
    options.env = std::move(env);
    options.in = Stdio::Pipe;
    options.out = Stdio::Pipe;
    options.err = Stdio::Null;
    auto child = bc::proc::spawn({kStandin, "--sidecar"}, options);
    EXPECT_TRUE(child) << child.error();
    Fd out = child->take_stdout();
    return Sidecar{std::move(*child), LineReader(std::move(out))};
}

std::vector<std::string> read_lines(LineReader& reader, std::size_t at_least) {
    std::vector<std::string> lines;
    while (lines.size() < at_least && reader.read_batch(lines)) {
    }
    return lines;
}

// The port of a port line, as the application reads it; 0 for any other line.
unsigned port_of(const std::string& line) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object() || !value.contains("port") || !value["port"].is_number_unsigned()) {
        return 0;
    }
    return value["port"].get<unsigned>();
}

// One HTTP/1.0 exchange; gives the whole answer.
std::string http_get(unsigned port, const std::string& target, const std::string& cookie = "") {
    bc::proc::Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return "";
    }
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    request += "\r\n";
    ::write(sock.get(), request.data(), request.size());
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(sock.get(), buffer, sizeof buffer)) > 0) answer.append(buffer, n);
    return answer;
}

std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

std::string header(const std::string& answer, const std::string& name) {
    auto at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return answer.substr(at, answer.find("\r\n", at) - at);
}

}  // namespace

TEST(StandinTest, PrintsItsPortLineAndEndsWhenStandardInputCloses) {
    auto port = bc::proc::free_port();
    ASSERT_TRUE(port);
    auto sidecar = start({{"BRINDLECOVE_PORT", std::to_string(*port)}});
    auto lines = read_lines(sidecar.out, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "{\"port\":" + std::to_string(*port) + "}");

    ASSERT_FALSE(sidecar.child.try_wait()->has_value());
    sidecar.child.close_stdin();
    auto status = sidecar.child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code: 0");
}

TEST(StandinTest, ServesOnAnotherPortWhenItsPortIsTaken) {
    auto taken = bc::proc::free_port();
    ASSERT_TRUE(taken);
    bc::proc::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(bc::test::bind_loopback(listener.get(), true, *taken), *taken);

    auto sidecar = start({{"BRINDLECOVE_PORT", std::to_string(*taken)}});
    auto lines = read_lines(sidecar.out, 1);
    ASSERT_FALSE(lines.empty());
    unsigned port = port_of(lines[0]);
    EXPECT_NE(port, 0u);
    EXPECT_NE(port, *taken);
    sidecar.child.close_stdin();
    EXPECT_TRUE(sidecar.child.wait()->success());
}

TEST(StandinTest, EntryChecksTheTokenAndThePathThenThePageNeedsTheCookie) {
    auto sidecar = start({});
    auto lines = read_lines(sidecar.out, 1);
    ASSERT_FALSE(lines.empty());
    const unsigned port = port_of(lines[0]);
    ASSERT_NE(port, 0u);

    EXPECT_EQ(status_line(http_get(port, "/")), "HTTP/1.1 403 Forbidden");
    const std::string refused[] = {
        "/api/desktop/enter?to=%2F",
        "/api/desktop/enter?token=wrong&to=%2F",
        "/api/desktop/enter?token=" + kToken.substr(0, 47) + "&to=%2F",
        "/api/desktop/enter?token=" + kToken + "X&to=%2F",
        "/api/desktop/enter?token=" + kToken,
        "/api/desktop/enter?token=" + kToken + "&to=https%3A%2F%2Fexample.com%2F",
        "/api/desktop/enter?token=" + kToken + "&to=%2F%2Fexample.com",
        "/api/desktop/enter?token=" + kToken + "&to=%2F%5Cexample.com",
        "/api/desktop/enter?token=" + kToken + "&to=%2Fa%0D%0ASet-Cookie%3A+x%3Dy",
    };
    for (const std::string& target : refused) {
        EXPECT_EQ(status_line(http_get(port, target)), "HTTP/1.1 403 Forbidden") << target;
    }

    const std::string entered =
        http_get(port, "/api/desktop/enter?token=" + kToken + "&to=%2Fqueue%3Fx%3D1");
    EXPECT_EQ(status_line(entered), "HTTP/1.1 303 See Other");
    EXPECT_EQ(header(entered, "Location"), "/queue?x=1");
    const std::string cookie = header(entered, "Set-Cookie");
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
    const std::string session = cookie.substr(0, cookie.find(';'));

    const std::string page = http_get(port, "/queue", session);
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("id=\"events\""), std::string::npos);
    EXPECT_EQ(status_line(http_get(port, "/", session + "0")), "HTTP/1.1 403 Forbidden");

    // The token never reaches the output.
    sidecar.child.close_stdin();
    for (const std::string& line : read_lines(sidecar.out, SIZE_MAX)) {
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
    EXPECT_TRUE(sidecar.child.wait()->success());
}

TEST(StandinTest, ExitCodeBehaviours) {
    struct Case {
        EnvVars env;
        const char* status;
        bool port_line;
    };
    const Case cases[] = {
        {{{"BRINDLECOVE_STANDIN_EXIT_BEFORE_READY", "1"}, {"BRINDLECOVE_STANDIN_EXIT_CODE", "3"}},
         "exit code: 3",
         false},
        {{{"BRINDLECOVE_STANDIN_EXIT_CODE", "5"}, {"BRINDLECOVE_STANDIN_EXIT_AFTER_MS", "100"}},
         "exit code: 5",
         true},
    };
    for (const Case& c : cases) {
        auto sidecar = start(c.env);
        auto lines = read_lines(sidecar.out, SIZE_MAX);  // to the end of its output
        const bool has_port_line = !lines.empty() && port_of(lines[0]) != 0;
        EXPECT_EQ(has_port_line, c.port_line) << c.status;
        EXPECT_EQ(sidecar.child.wait()->text(), c.status);
    }
}

TEST(StandinTest, IgnoringTheClosedInputLeavesOnlyAKill) {
    auto sidecar = start({{"BRINDLECOVE_STANDIN_IGNORE_STDIN_CLOSE", "1"}});
    ASSERT_FALSE(read_lines(sidecar.out, 1).empty());
    sidecar.child.close_stdin();
    ::usleep(300 * 1000);
    EXPECT_FALSE(sidecar.child.try_wait()->has_value());
    ASSERT_TRUE(sidecar.child.kill());
    EXPECT_EQ(sidecar.child.wait()->text(), "signal: 9 (SIGKILL)");
}

TEST(StandinTest, PortLineVariants) {
    auto among = start({{"BRINDLECOVE_STANDIN_PORT_LINE", "among"}});
    auto lines = read_lines(among.out, 4);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(port_of(lines[0]), 0u);
    EXPECT_EQ(port_of(lines[1]), 0u);  // a JSON array
    EXPECT_NE(lines[2].front(), '{');  // blanks around it
    EXPECT_NE(port_of(lines[2]), 0u);

    auto twice = start({{"BRINDLECOVE_STANDIN_PORT_LINE", "twice"}});
    lines = read_lines(twice.out, 2);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(port_of(lines[0]), 1u);
    EXPECT_EQ(port_of(lines[1]), 1u);

    auto closed = start({{"BRINDLECOVE_STANDIN_PORT_LINE", "close"}});
    EXPECT_TRUE(read_lines(closed.out, SIZE_MAX).empty());
    EXPECT_FALSE(closed.child.try_wait()->has_value());
}

TEST(StandinTest, BindsLikeAServerNeverSharingAPortAndKeepingItAcrossARestart) {
    auto port = bc::proc::free_port();
    ASSERT_TRUE(port);
    auto first = start({{"BRINDLECOVE_PORT", std::to_string(*port)}});
    ASSERT_EQ(port_of(read_lines(first.out, 1).at(0)), *port);
    // A finished exchange leaves the server's side of it in TIME_WAIT.
    EXPECT_EQ(status_line(http_get(*port, "/api/desktop/enter?token=wrong&to=%2F")),
              "HTTP/1.1 403 Forbidden");

    // A second listener on the taken port gets another one.
    auto second = start({{"BRINDLECOVE_PORT", std::to_string(*port)}});
    const unsigned other = port_of(read_lines(second.out, 1).at(0));
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, *port);
    second.child.close_stdin();
    EXPECT_TRUE(second.child.wait()->success());

    // Once the first has ended, its port is free again at once.
    first.child.close_stdin();
    EXPECT_TRUE(first.child.wait()->success());
    EXPECT_TRUE(bc::proc::port_free(*port));
    auto again = start({{"BRINDLECOVE_PORT", std::to_string(*port)}});
    EXPECT_EQ(port_of(read_lines(again.out, 1).at(0)), *port);
    again.child.close_stdin();
    EXPECT_TRUE(again.child.wait()->success());
}
