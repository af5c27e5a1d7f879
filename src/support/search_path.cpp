// Search-path lists in the Unix and the Windows spelling.
#include "support/search_path.h"

#include <utility>

namespace bc::proc {

// Unix: each ':' closes one folder and the rest of the text is the last, so "a::b" gives "a", "",
// "b" and "" gives one empty folder. The folder is taken before the npos check; substr with an
// npos count runs to the end.
std::vector<std::string> split_search_path(std::string_view list, PathListStyle style) {
    std::vector<std::string> folders;
    if (style == PathListStyle::Unix) {
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = list.find(':', start);
            folders.emplace_back(list.substr(start, colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        return folders;
    }
    // Windows: an empty text is no folder, but every ';' outside quotes still yields one, so "a;"
    // gives "a" and an empty folder.
    if (list.empty()) return folders;
    std::string current;
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            // Quotes are dropped; one left open keeps every later ';' inside the current folder.
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            folders.push_back(std::exchange(current, std::string()));
        } else {
            current.push_back(c);
        }
    }
    folders.push_back(std::move(current));
    return folders;
}

Result<std::string> join_search_path(const std::vector<std::string>& folders, PathListStyle style) {
    std::string joined;
    const char separator = style == PathListStyle::Unix ? ':' : ';';
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const std::string& folder = folders[i];
        if (i > 0) joined.push_back(separator);
        if (style == PathListStyle::Unix) {
            if (folder.find(':') != std::string::npos) {
                return fail("The folder \"" + folder +
                            "\" cannot be in a search path: it holds ':'.");
            }
            joined += folder;
        } else if (folder.find('"') != std::string::npos) {
            return fail("The folder \"" + folder + "\" cannot be in a search path: it holds '\"'.");
        } else if (folder.find(';') != std::string::npos) {
            joined += '"' + folder + '"';
        } else {
            joined += folder;
        }
    }
    return joined;
}

}  // namespace bc::proc
