#include "framework/app_lifetime.h"

#include <mutex>
#include <vector>

namespace bc::fw {

void keep_for_process(std::shared_ptr<void> value) {
    // Both are built once and never destroyed, so no exit-time destructor can
    // end what a running thread still uses.
    static auto* mutex = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard lock(*mutex);
    kept->push_back(std::move(value));
}

}  // namespace bc::fw
