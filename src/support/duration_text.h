#pragma once
// A time limit as the sentences a person reads say it.
#include <chrono>
#include <string>

namespace bc {

// "1 second", "30 seconds"; a limit that is no whole number of seconds (a
// test's) in milliseconds: "1500 milliseconds".
inline std::string duration_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 != 0) return std::to_string(limit.count()) + " milliseconds";
    const auto seconds = limit.count() / 1000;
    return seconds == 1 ? "1 second" : std::to_string(seconds) + " seconds";
}

}  // namespace bc
