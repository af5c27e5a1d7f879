#pragma once
// Search-path lists (the PATH variable's form) in the Unix and the Windows
// spelling. Pure; safe on any thread.
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace bc::proc {

// Search-path lists. Unix: folders joined by ':'; an empty text is one empty
// folder (the current folder, as POSIX reads it); joining fails for a folder
// that holds ':'. Windows: folders joined by ';', where a stretch in double
// quotes may hold ';' (the quotes are removed); an empty text is no folder;
// joining quotes a folder that holds ';' and fails for one that holds '"'.
enum class PathListStyle { Unix, Windows };
#ifdef _WIN32
inline constexpr PathListStyle kNativePathListStyle = PathListStyle::Windows;
#else
inline constexpr PathListStyle kNativePathListStyle = PathListStyle::Unix;
#endif

std::vector<std::string> split_search_path(std::string_view list,
                                           PathListStyle style = kNativePathListStyle);
Result<std::string> join_search_path(const std::vector<std::string>& folders,
                                     PathListStyle style = kNativePathListStyle);

}  // namespace bc::proc
