/*
 * Defines the single progress line; setting replaces it, reading returns a copy.
 */
#include "setup/progress.h"

namespace bc::setup {

InstallProgress INSTALL_PROGRESS;

void set_install_progress(std::string text) {
    INSTALL_PROGRESS.set(std::move(text));
}

std::string install_progress() {
    return INSTALL_PROGRESS.get();
}

}  // namespace bc::setup
