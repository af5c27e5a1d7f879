#include "sidecar.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace standin {

namespace {

// Written by the enter handler's Set-Cookie and looked up again by Sessions::admits, so the two
// always agree on the name.
constexpr const char* kCookieName = "brindlecove_session";

// Unset gives nullopt, while a variable set to "" gives an empty string; callers that use
// value_or("") treat both the same.
std::optional<std::string> env(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

// Both texts are read whole, whatever their first difference, so the time
// taken says nothing about how much of a guess was right.
bool same_secret(std::string_view given, std::string_view expected) {
    // Different lengths return at once, so the timing can show only whether the length was right.
    // Example: "abc" against "abd" ORs 'c'^'d' into diff, which ends nonzero, so the result is
    // false.
    if (given.size() != expected.size()) return false;
    // volatile forces every byte's XOR to be folded in, so no early exit can appear once a byte
    // differs.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        diff = diff | static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return diff == 0;
}

// A path of this site: it starts with one "/", and holds no backslash and no
// control character (which could end the Location header early).
bool in_app_path(std::string_view to) {
    if (to.empty() || to[0] != '/' || to.starts_with("//")) return false;
    for (unsigned char c : to) {
        // CR or LF inside the path could end the Location header and begin another.
        if (c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Bytes beyond ASCII percent-encoded, so the header stays ASCII.
std::string location_text(std::string_view path) {
    // ASCII is copied as it is, '%' and spaces included. Each higher byte becomes %XX: "é", stored
    // as the bytes C3 A9, becomes "%C3%A9".
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Gives 2·bytes lowercase hex characters; Sessions::open asks for 32 bytes, so each session id is
// 64 characters.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        // An interrupted call is retried. A result of 0 or any other error ends the process with
        // code 1, with no destructors run.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            say(2, "standin: no random numbers from the system");
            std::_Exit(1);
        }
        got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// Splits the header on ';' and strips leading spaces from each part. The first part that is
// exactly name followed by '=' wins, so "a=1; brindlecove_session=abc" gives "abc".
// "brindlecove_sessionX=1" is skipped, and "brindlecove_session=" gives "", which same_secret
// never matches against a 64-character id.
std::optional<std::string> cookie_value(const std::string& header, std::string_view name) {
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find(';', start);
        std::string_view part(header.data() + start,
                              (end == std::string::npos ? header.size() : end) - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
            return std::string(part.substr(name.size() + 1));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Every id handed out stays valid for the whole run, since nothing removes one. The mutex is there
// because httplib runs handlers on worker threads that open and check sessions at the same time.
class Sessions {
  public:
    std::string open() {
        // The id is made before the lock is taken, so reading random numbers never holds up other
        // requests.
        std::string id = random_hex(32);
        std::lock_guard lock(m_mutex);
        m_ids.push_back(id);
        return id;
    }
    bool admits(const httplib::Request& request) {
        auto given = cookie_value(request.get_header_value("Cookie"), kCookieName);
        if (!given) return false;
        std::lock_guard lock(m_mutex);
        bool match = false;
        // Every stored id is compared, with no break on a match, so the time taken does not depend
        // on which session matched.
        for (const std::string& id : m_ids) match = same_secret(*given, id) || match;
        return match;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_ids;
};

// When read_symlink fails, exe is empty, so the result is the relative path "runtime", taken from
// the working directory.
std::filesystem::path app_dir() {
    if (auto dir = env("BRINDLECOVE_APP_DIR")) return *dir;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return exe.parent_path() / "runtime";
}

// Read once, by run_sidecar at start; later changes to the file are not served. nullopt means it
// could not be opened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// BRINDLECOVE_PORT as a port, 0 when it is unset or not a port.
int wanted_port() {
    // "8080" gives 8080. "70000" gives 0 through the range check, "-1" gives 0 through the digit
    // check, and "123456" gives 0 through the length check before the sum can overflow. 0 lets
    // each caller fall back to a port the system picks.
    auto text = env("BRINDLECOVE_PORT");
    if (!text || text->empty() || text->size() > 5) return 0;
    int port = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

// The port line goes through say(), so it is one whole line ended by '\n'. In Among it also
// carries leading blanks and a trailing "\r" before that '\n'.
void announce(PortLine mode, int port) {
    const std::string line = "{\"port\":" + std::to_string(port) + "}";
    switch (mode) {
        case PortLine::Once:
            say(1, line);
            break;
        case PortLine::Never:
            break;
        case PortLine::Twice:
            say(1, line);
            say(1, "{\"port\":1}");
            break;
        case PortLine::Among:
            say(1, "standin: starting");
            say(1, "[1, 2, 3]");
            say(1, "  {\"port\": " + std::to_string(port) + "}  \r");
            say(1, "standin: serving on http://127.0.0.1:" + std::to_string(port));
            break;
        case PortLine::Close: {
            // Keep descriptor 1 taken, so no socket can land on it later.
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) {
                ::dup2(null, 1);
                ::close(null);
            }
            break;
        }
    }
}

// Each line is a head such as "flood out 0000000 " (18 bytes), padded with 'x' to 99 bytes, plus
// '\n'. Lines are gathered in blocks of at least 65536 bytes, 656 lines each, and each block is
// written under the stream's mutex, so no other say() line can land inside one.
void flood(int fd, long lines, bool mark) {
    const char* name = fd == 2 ? "err" : "out";
    std::string block;
    char head[32];
    for (long i = 0; i < lines; ++i) {
        // Past 9999999 the number gets wider and the head longer, but the padding still brings
        // every line to 99 bytes.
        int n = std::snprintf(head, sizeof head, "flood %s %07ld ", name, i);
        block.append(head, static_cast<std::size_t>(n));
        block.append(99 - static_cast<std::size_t>(n), 'x');
        block.push_back('\n');
        if (block.size() >= 65536) {
            say_lines(fd, block);
            block.clear();
        }
    }
    // The last write happens even when the block is empty, so the mark still goes out when the
    // line count is a whole number of blocks.
    if (mark) block.append("flood done\n");
    say_lines(fd, block);
}

// A child that keeps our standard output and error, as a background helper
// a service started and forgot would.
void leave_stray_child(int ms) {
    // Only the child goes on; when fork fails, the -1 also returns and no child is made. The child
    // closes only descriptor 0, so it keeps descriptors 1 and 2 but not standard input.
    const pid_t pid = ::fork();
    if (pid != 0) return;
    ::close(0);
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    std::_Exit(0);
}

// Everything the stand-in does once its port line is out, but serve.
void after_port_line(const Behaviour& behaviour) {
    // An empty name turns this behaviour off. If the file already exists, or open fails for any
    // other reason, the run goes on as usual.
    if (!behaviour.exit_once_file.empty()) {
        // O_EXCL: only the first start finds the file missing and creates it.
        int marker =
            ::open(behaviour.exit_once_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (marker >= 0) {
            ::close(marker);
            say(2, "standin: exiting right after the port line, once, as asked");
            std::_Exit(1);
        }
    }
    // Before any thread of ours can end the program.
    if (behaviour.stray_child_ms > 0) leave_stray_child(behaviour.stray_child_ms);
    // Written before the bad-UTF-8 lines and the flood threads, so it is the first extra line on
    // standard error.
    if (behaviour.long_line_bytes > 0)
        say(2, std::string(static_cast<std::size_t>(behaviour.long_line_bytes), 'x'));
    if (behaviour.bad_utf8) {
        say(1, "standin: before the bad line");
        say(1, "standin: bad \xC3\x28 line");
        say(1, "standin: after the bad line");
    }
    // The two floods run on detached threads, alongside each other and alongside serving, so their
    // blocks mix with request log lines, though never inside a line.
    if (behaviour.flood_lines > 0) {
        const bool mark = behaviour.flood_mark;
        std::thread([n = behaviour.flood_lines, mark] { flood(1, n, mark); }).detach();
        std::thread([n = behaviour.flood_lines, mark] { flood(2, n, mark); }).detach();
    }
    // exit_after_ms defaults to 0, so without it the exit follows almost at once, racing the flood
    // threads and the server.
    if (behaviour.exit_code) {
        std::thread([code = *behaviour.exit_code, ms = behaviour.exit_after_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            say(2, "standin: exiting with code " + std::to_string(code) + ", as asked");
            std::_Exit(code);
        }).detach();
    }
    // The watcher reads and throws away everything until end of file or a real error. It then
    // creates the marker file, which may already exist, and either stays or ends the whole process
    // with _Exit(0) at once, even in the middle of a request.
    std::thread([ignore = behaviour.ignore_stdin_close, closed_file = behaviour.stdin_closed_file] {
        char buffer[256];
        for (;;) {
            ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
        }
        if (!closed_file.empty()) {
            int marker = ::open(closed_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (marker >= 0) ::close(marker);
        }
        if (ignore) {
            say(2, "standin: standard input closed; staying, as asked");
            return;
        }
        say(2, "standin: standard input closed; stopping");
        std::_Exit(0);
    }).detach();
}

// The web interface of a service that half-works: a socket of its own on
// the port, answered the way the mode says, for as long as the program runs.
[[noreturn]] void serve_broken(const Behaviour& behaviour) {
    // A socket of its own, outside httplib, so accept and reply can be done byte by byte. The
    // wanted port is tried first; when that bind fails, port 0 lets the system pick one.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(wanted_port()));
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        address.sin_port = 0;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    socklen_t size = sizeof address;
    // getsockname reads back the port actually bound, which is the one announced.
    if (listener < 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        say(2, "standin: there is no port to serve on");
        std::_Exit(1);
    }
    // Nothing listens on a port whose socket is closed: connections are refused.
    if (behaviour.page == PageMode::Refuse) ::close(listener);
    // This path does not wait for PORT_LINE_AFTER_MS: the port line follows the bind at once.
    announce(behaviour.port_line, ntohs(address.sin_port));
    // Frozen before anything else can run, its standard input reader included.
    if (behaviour.page == PageMode::Frozen) ::raise(SIGSTOP);
    after_port_line(behaviour);
    // For each connection: one recv of up to 4096 bytes, which are never parsed, one send of the
    // fixed answer, then close. In Headers mode the promised 100000-byte body never comes, so the
    // reader sees the connection end early.
    if (behaviour.page == PageMode::Garbage || behaviour.page == PageMode::Headers) {
        const std::string answer = behaviour.page == PageMode::Garbage
                                       ? std::string("\x01\x02 this is not HTTP \xff\r\n\r\n")
                                       : std::string(
                                             "HTTP/1.1 200 OK\r\n"
                                             "Content-Type: text/html\r\n"
                                             "Content-Length: 100000\r\n\r\n");
        for (;;) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is simply tried again.
            if (connection < 0) continue;
            char request[4096];
            (void)::recv(connection, request, sizeof request, 0);
            (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }
    // Silent: the system takes the connections; nobody ever answers them.
    for (;;) ::pause();
}

}  // namespace

int run_sidecar(const Behaviour& behaviour) {
    // No socket is made and no port line printed. The exit code defaults to 1 here, where every
    // other exit path defaults to 0.
    if (behaviour.exit_before_ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.exit_after_ms));
        say(2, "standin: exiting before the port line, as asked");
        return behaviour.exit_code.value_or(1);
    }
    // With no PAGE_WHILE file named, any mode but Serve always applies. With one named, it applies
    // only when the file exists at this moment.
    if (behaviour.page != PageMode::Serve &&
        (behaviour.page_while_file.empty() || std::filesystem::exists(behaviour.page_while_file)))
        serve_broken(behaviour);
    // Unset gives "", and the enter handler refuses everyone in that case.
    const std::string token = env("BRINDLECOVE_SIDECAR_TOKEN").value_or("");
    const std::optional<std::string> page = read_file(app_dir() / "dist" / "index.html");
    Sessions sessions;

    httplib::Server server;
    // Example: with token "t", a GET of /api/desktop/enter?token=t&to=/app sets a new session
    // cookie and redirects to /app. When "to" is missing, get_param_value gives "", in_app_path
    // fails, and the answer is 403.
    server.Get("/api/desktop/enter", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string given = req.get_param_value("token");
        const std::string to = req.get_param_value("to");
        // No token set means nobody may enter: there is no default secret.
        if (token.empty() || !req.has_param("token") || !same_secret(given, token) ||
            !in_app_path(to)) {
            res.status = 403;
            res.set_content("Refused.\n", "text/plain; charset=utf-8");
            return;
        }
        // Each successful entry opens a new session; earlier ones stay valid alongside it.
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" + sessions.open() +
                                         "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("Cache-Control", "no-store");
        // 303 makes the browser follow with a GET, carrying the new cookie to the path given.
        res.set_redirect(location_text(to), 303);
    });
    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        // The session check comes before the page check, so a caller without a cookie gets 403
        // even when the page is missing.
        if (!sessions.admits(req)) {
            res.status = 403;
            res.set_content("Refused: open this page from the desktop application.\n",
                            "text/plain; charset=utf-8");
            return;
        }
        if (!page) {
            res.status = 500;
            res.set_content("The page is missing: dist/index.html was not found.\n",
                            "text/plain; charset=utf-8");
            return;
        }
        res.set_content(*page, "text/html; charset=utf-8");
    });
    // The query is left out on purpose: it carries the token.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // Every request handled by the server is logged on standard output, next to the port line.
        say(1, "standin: " + req.method + " " + req.path + " " + std::to_string(res.status));
    });

    // Bound like a real server: a port whose earlier connections linger in
    // TIME_WAIT can be bound again, a port another listener holds cannot.
    // (The library's default, SO_REUSEPORT, would let two stand-ins share one.)
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    // Port 0, unset or invalid, skips the first bind; a taken port falls back to one the system
    // picks.
    int port = wanted_port();
    if (port == 0 || !server.bind_to_port("127.0.0.1", port)) {
        port = server.bind_to_any_port("127.0.0.1");
    }
    // A value of 0 or below means the fallback bind failed as well.
    if (port <= 0) {
        say(2, "standin: there is no port to serve on");
        return 1;
    }
    // A missing page is reported but does not stop serving; page requests with a valid session
    // then get the 500 answer.
    if (!page) say(2, "standin: no page at " + (app_dir() / "dist" / "index.html").string());

    // The socket is already bound during this wait, so only the line is late, not the port.
    if (behaviour.port_line_after_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.port_line_after_ms));
    announce(behaviour.port_line, port);
    after_port_line(behaviour);
    // Blocks while the server runs. Control goes on past it only when listening stops, and then
    // the process ends with 0 without running destructors.
    server.listen_after_bind();
    std::_Exit(0);
}

}  // namespace standin
