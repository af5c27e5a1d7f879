#pragma once
// The window badge as a launcher-entry count: the Update signal of
// com.canonical.Unity.LauncherEntry on the session bus for the desktop entry
// named after the identifier. Any thread; nothing happens without a bus.
#include <cstdint>
#include <optional>
#include <string>

namespace bc::fw::gtk {

void publish_badge(const std::string& identifier, std::optional<int64_t> count);

}  // namespace bc::fw::gtk
