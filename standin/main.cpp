// The stand-in Brindlecove service: a small program that keeps the service's
// side of the desktop application's protocol, for development runs and tests.
//
//   brindlecove [...] --sidecar   serve the service page (see sidecar.cpp)
//   brindlecove check --json      print this machine's needs report
//
// The service side of the protocol, from the environment:
//   BRINDLECOVE_PORT           port to serve on at 127.0.0.1 (a free one when
//                              it is taken or unset); the port served on is
//                              printed as the line {"port":N}
//   BRINDLECOVE_SIDECAR_TOKEN  the token /api/desktop/enter must be given
//   BRINDLECOVE_CONFIG_DIR     the application's data folder (read, not used)
//   BRINDLECOVE_APP_DIR        folder holding dist/index.html (default: the
//                              folder "runtime" beside this program)
// Closing standard input asks the sidecar to stop; it then exits with 0.
//
// Test behaviours, chosen by environment variables:
//   BRINDLECOVE_STANDIN_EXIT_CODE=N       exit with code N (after the port
//                                         line; in "check", after the report)
//   BRINDLECOVE_STANDIN_EXIT_AFTER_MS=T   ... T milliseconds later (default 0)
//   BRINDLECOVE_STANDIN_EXIT_BEFORE_READY=1
//                                         exit before the port line, after
//                                         EXIT_AFTER_MS, with EXIT_CODE
//                                         (default 1)
//   BRINDLECOVE_STANDIN_PORT_LINE=once|never|twice|among|close
//        once   (default) the port line alone
//        never  no port line; serves and waits all the same
//        twice  the port line, then a second one naming port 1
//        among  other lines before and after it, the port line with blanks
//               and a carriage return around it
//        close  no port line; standard output is closed, the program runs on
//   BRINDLECOVE_STANDIN_PORT_LINE_AFTER_MS=T
//                                         serve at once but print the port
//                                         line T milliseconds later
//   BRINDLECOVE_STANDIN_IGNORE_STDIN_CLOSE=1
//                                         keep running when standard input
//                                         closes (only a kill ends it)
//   BRINDLECOVE_STANDIN_FLOOD=N           after the port line, print N lines
//                                         on standard output and N on
//                                         standard error, as fast as possible;
//                                         each line is 99 bytes and a line
//                                         feed: "flood out 0000000 xxx..."
//   BRINDLECOVE_STANDIN_FLOOD_MARK=1      end each stream's flood with the line
//                                         "flood done", so a reader can tell
//                                         when the whole flood has arrived
//   BRINDLECOVE_STANDIN_BAD_UTF8=1        after the port line, print on
//                                         standard output a line, a line that
//                                         is not UTF-8, and another line
//   BRINDLECOVE_STANDIN_LONG_LINE=N       after the port line, print one line of
//                                         N bytes ("x" repeated) on standard
//                                         error before anything else
//   BRINDLECOVE_STANDIN_EXIT_ONCE=FILE    when FILE does not exist: create it,
//                                         print the port line and exit with
//                                         code 1 at once; otherwise run as usual
//   BRINDLECOVE_STANDIN_STDIN_CLOSED=FILE create FILE when standard input closes
//   BRINDLECOVE_STANDIN_MISSING=id,id     "check" reports these needs as not
//                                         found (ids it does not know are
//                                         added as required needs)
//   BRINDLECOVE_STANDIN_FOUND=all|id,id   "check" reports these needs (or all of
//                                         them) as found, for machines without
//                                         a user manager or cgroups v2; MISSING
//                                         wins over it
//   BRINDLECOVE_STANDIN_CHECK_EXTRA=before|after
//                                         "check" prints a log line before or
//                                         after its report
//   BRINDLECOVE_STANDIN_PAGE=serve|silent|refuse|garbage|headers|frozen
//        serve    (default) the service page
//        silent   connections are taken but never answered
//        refuse   nothing listens on the port of the port line
//        garbage  every request is answered with bytes that are not HTTP
//        headers  every request is answered with a page's headers, and the
//                 connection is closed before its body
//        frozen   the program stops itself (SIGSTOP) right after its port
//                 line: connections are taken, nothing is answered, and a
//                 closed standard input goes unseen until it is killed
//   BRINDLECOVE_STANDIN_PAGE_WHILE=FILE   PAGE holds only while FILE exists
//                                         (looked at once, at the start)
//   BRINDLECOVE_STANDIN_STRAY_CHILD_MS=T  after the port line, start a child
//                                         that keeps standard output and error
//                                         open and ends T milliseconds later
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

#include "behaviour.h"
#include "check.h"
#include "sidecar.h"

namespace standin {

namespace {

[[noreturn]] void refuse(const std::string& message) {
    std::fprintf(stderr, "standin: %s\n", message.c_str());
    std::exit(2);
}

std::optional<std::string> env(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

long env_number(const char* name, long low, long high, long fallback) {
    auto text = env(name);
    if (!text) return fallback;
    char* end = nullptr;
    long value = std::strtol(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0' || value < low || value > high) {
        refuse(std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ".");
    }
    return value;
}

std::vector<std::string> env_list(const char* name) {
    std::vector<std::string> items;
    auto list = env(name);
    if (!list) return items;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list->find(',', start);
        std::string item = list->substr(start, comma - start);
        if (!item.empty()) items.push_back(item);
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

bool env_flag(const char* name) {
    return env(name).value_or("") == "1";
}

// The value named by the variable's word, `fallback` when it is unset; any other word is refused.
template <typename Value>
Value env_choice(const char* name, std::initializer_list<std::pair<const char*, Value>> choices,
                 Value fallback) {
    auto word = env(name);
    if (!word) return fallback;
    std::string words;
    for (const auto& [choice, value] : choices) {
        if (*word == choice) return value;
        words += words.empty() ? choice : std::string(", ") + choice;
    }
    refuse(std::string(name) + " must be one of: " + words + ".");
}

std::mutex& stream_mutex(int fd) {
    static std::mutex out;
    static std::mutex err;
    return fd == 2 ? err : out;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Behaviour behaviour_from_env() {
    Behaviour b;
    if (env("BRINDLECOVE_STANDIN_EXIT_CODE")) {
        b.exit_code = static_cast<int>(env_number("BRINDLECOVE_STANDIN_EXIT_CODE", 0, 255, 0));
    }
    b.port_line_after_ms =
        static_cast<int>(env_number("BRINDLECOVE_STANDIN_PORT_LINE_AFTER_MS", 0, 3'600'000, 0));
    b.exit_after_ms =
        static_cast<int>(env_number("BRINDLECOVE_STANDIN_EXIT_AFTER_MS", 0, 3'600'000, 0));
    b.exit_before_ready = env_flag("BRINDLECOVE_STANDIN_EXIT_BEFORE_READY");
    b.port_line = env_choice("BRINDLECOVE_STANDIN_PORT_LINE",
                             {{"once", PortLine::Once},
                              {"never", PortLine::Never},
                              {"twice", PortLine::Twice},
                              {"among", PortLine::Among},
                              {"close", PortLine::Close}},
                             b.port_line);
    b.ignore_stdin_close = env_flag("BRINDLECOVE_STANDIN_IGNORE_STDIN_CLOSE");
    b.flood_lines = env_number("BRINDLECOVE_STANDIN_FLOOD", 0, 100'000'000, 0);
    b.flood_mark = env_flag("BRINDLECOVE_STANDIN_FLOOD_MARK");
    b.bad_utf8 = env_flag("BRINDLECOVE_STANDIN_BAD_UTF8");
    b.long_line_bytes = env_number("BRINDLECOVE_STANDIN_LONG_LINE", 0, 1'000'000'000, 0);
    b.exit_once_file = env("BRINDLECOVE_STANDIN_EXIT_ONCE").value_or("");
    b.stdin_closed_file = env("BRINDLECOVE_STANDIN_STDIN_CLOSED").value_or("");
    b.missing = env_list("BRINDLECOVE_STANDIN_MISSING");
    b.found = env_list("BRINDLECOVE_STANDIN_FOUND");
    b.check_extra =
        env_choice("BRINDLECOVE_STANDIN_CHECK_EXTRA",
                   {{"before", CheckExtra::Before}, {"after", CheckExtra::After}}, b.check_extra);
    b.page = env_choice("BRINDLECOVE_STANDIN_PAGE",
                        {{"serve", PageMode::Serve},
                         {"silent", PageMode::Silent},
                         {"refuse", PageMode::Refuse},
                         {"garbage", PageMode::Garbage},
                         {"headers", PageMode::Headers},
                         {"frozen", PageMode::Frozen}},
                        b.page);
    b.page_while_file = env("BRINDLECOVE_STANDIN_PAGE_WHILE").value_or("");
    b.stray_child_ms =
        static_cast<int>(env_number("BRINDLECOVE_STANDIN_STRAY_CHILD_MS", 0, 3'600'000, 0));
    return b;
}

void say(int fd, std::string_view line) {
    std::string record(line);
    record.push_back('\n');
    say_lines(fd, record);
}

void say_lines(int fd, std::string_view block) {
    std::lock_guard lock(stream_mutex(fd));
    write_all(fd, block);
}

namespace {

int run_check(const Behaviour& behaviour) {
    if (behaviour.check_extra == CheckExtra::Before) say(1, "standin: checking this computer");
    say(1, check_report(behaviour.missing, behaviour.found).dump());
    if (behaviour.check_extra == CheckExtra::After) say(1, "standin: check done");
    if (behaviour.exit_after_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.exit_after_ms));
    }
    return behaviour.exit_code.value_or(0);
}

}  // namespace

}  // namespace standin

int main(int argc, char** argv) {
    const standin::Behaviour behaviour = standin::behaviour_from_env();
    if (argc >= 3 && std::string(argv[1]) == "check" && std::string(argv[2]) == "--json") {
        return standin::run_check(behaviour);
    }
    if (argc >= 2 && std::string(argv[argc - 1]) == "--sidecar") {
        return standin::run_sidecar(behaviour);
    }
    std::fprintf(stderr, "usage: %s [...] --sidecar | %s check --json\n", argv[0], argv[0]);
    return 2;
}
