// The watcher of an update's start for the updater tests: a test program cannot answer
// "--update-guard" itself, so the install tests name this one. With BRINDLE_TEST_WATCHER_GATE
// set it does nothing until that file exists, as a watcher that a busy machine loads late.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/update_start.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && args[1] == bc::fw::kUpdateGuardSwitch) {
        if (const char* gate = std::getenv("BRINDLE_TEST_WATCHER_GATE")) {
            while (!std::filesystem::exists(gate)) ::usleep(10'000);
        }
        return bc::fw::run_update_guard(args);
    }
    return 2;
}
