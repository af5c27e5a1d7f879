#pragma once
// Waiting in real time for something a test can observe.
#include <chrono>
#include <functional>
#include <thread>

namespace bc::test {

// Polls `done` every `every` until it holds or `limit` has passed; whether it
// held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

}  // namespace bc::test
