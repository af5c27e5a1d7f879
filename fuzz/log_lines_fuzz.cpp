// Lines as the service log sees them: the pipe reader against a plain
// splitter (any read size), the log's UTF-8 repair, and search-path lists
// taken apart and put back together.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/fd.h"
#include "support/line_reader.h"
#include "support/search_path.h"
#include "support/utf8.h"

namespace {

std::vector<std::string> reference_lines(std::string_view data) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t lf = data.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.emplace_back(data.substr(start));
            break;
        }
        std::string line(data.substr(start, lf - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = lf + 1;
    }
    return lines;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0 || size > 60000) return 0;  // the whole input fits in one pipe
    const std::size_t buffer = 1 + bytes[0] % 32;
    const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

    int fds[2];
    if (::pipe(fds) != 0) return 0;
    if (::write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        std::abort();
    ::close(fds[1]);
    bc::proc::LineReader reader(bc::proc::Fd(fds[0]), buffer);
    std::vector<std::string> lines;
    while (reader.read_batch(lines)) {
    }
    check(lines == reference_lines(data));

    const std::string repaired = bc::utf8::replace_invalid(data);
    check(bc::utf8::valid(repaired));
    check((repaired == data) == bc::utf8::valid(data));

    const auto unix_parts = bc::proc::split_search_path(data, bc::proc::PathListStyle::Unix);
    check(bc::proc::join_search_path(unix_parts, bc::proc::PathListStyle::Unix).value() == data);
    const auto windows_parts = bc::proc::split_search_path(data, bc::proc::PathListStyle::Windows);
    // One empty folder joins to the empty text, which is no folder at all.
    const bool lone_empty = windows_parts.size() == 1 && windows_parts[0].empty();
    if (auto joined = bc::proc::join_search_path(windows_parts, bc::proc::PathListStyle::Windows);
        joined && !lone_empty) {
        check(bc::proc::split_search_path(*joined, bc::proc::PathListStyle::Windows) ==
              windows_parts);
    }
    return 0;
}
