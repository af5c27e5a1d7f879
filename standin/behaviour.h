#pragma once
// What the stand-in was asked to do (BRINDLECOVE_STANDIN_* variables, listed
// in main.cpp) and how it prints.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

enum class PortLine { Once, Never, Twice, Among, Close };
enum class CheckExtra { None, Before, After };
// How the web interface answers: as a service does, or in one of the ways a
// half-working one does not.
enum class PageMode { Serve, Silent, Refuse, Garbage, Headers, Frozen };

struct Behaviour {
    std::optional<int> exit_code;
    int exit_after_ms = 0;
    bool exit_before_ready = false;
    PortLine port_line = PortLine::Once;
    int port_line_after_ms = 0;
    bool ignore_stdin_close = false;
    long flood_lines = 0;
    bool flood_mark = false;  // "flood done" after each stream's flood
    bool bad_utf8 = false;
    long long_line_bytes = 0;       // one line of this many bytes on standard error
    std::string exit_once_file;     // exit after the port line while this file is missing
    std::string stdin_closed_file;  // created when standard input closes
    std::vector<std::string> missing;
    std::vector<std::string> found;  // "all" stands for every need
    CheckExtra check_extra = CheckExtra::None;
    PageMode page = PageMode::Serve;
    std::string page_while_file;  // the page mode holds only while this file exists
    int stray_child_ms = 0;       // a child left holding the output pipes this long
};

// Reads the variables; a value that does not read ends the program with a
// line on standard error and exit code 2, so a mistyped test fails loudly.
Behaviour behaviour_from_env();

// Writes whole lines to standard output (fd 1) or error (fd 2), one write per
// call and one writer at a time per stream, so lines are never cut.
void say(int fd, std::string_view line);
void say_lines(int fd, std::string_view block);  // a run of lines, each ending in "\n"

}  // namespace standin
