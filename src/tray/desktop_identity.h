#pragma once
// How the Linux desktop knows the application: the desktop entry that the
// install puts in place (brindlecove.desktop) and the themed icon of the same
// name installed beside it.
namespace bc::tray {

inline constexpr const char* kDesktopEntry = "brindlecove";
inline constexpr const char* kThemedIcon = "brindlecove";

}  // namespace bc::tray
