// The watcher of an update's start for the updater tests: a test program cannot answer
// "--update-guard" itself, so the install tests name this one.
#include <string>
#include <vector>

#include "framework/update_start.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && args[1] == bc::fw::kUpdateGuardSwitch) {
        return bc::fw::run_update_guard(args);
    }
    return 2;
}
