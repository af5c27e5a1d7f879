#pragma once
// The application object lives until the process ends. The subsystems hand a
// plain App& to threads that are never joined (the update schedule, checks
// and downloads, exit watchers, output readers); none of them can be stopped
// in time, so the object is never destroyed. Safe on any thread.
#include <memory>

namespace bc::fw {

// Takes ownership of `value` and never destroys it. The object stays
// reachable, so leak checkers do not count it.
void keep_for_process(std::shared_ptr<void> value);

template <class T>
T& keep_for_process(std::unique_ptr<T> value) {
    T& kept = *value;
    keep_for_process(std::shared_ptr<void>(std::move(value)));
    return kept;
}

}  // namespace bc::fw
