/*
 * Works out, from GLib and the environment, the data folder, instance socket path and handed-over
 * start that the launcher and the program compute alike for the built-in identifier.
 */
#include "framework/gtk/hand_over.h"

#include <glib.h>

#include <cstdlib>

#include "context/app_context.h"
#include "framework/single_instance.h"

namespace bc::fw {

std::filesystem::path data_dir_for(const std::string& identifier) {
    // When GLib gives no user data folder, the result is the bare identifier, a path relative to
    // the working folder.
    const char* base = g_get_user_data_dir();
    return std::filesystem::path(base ? base : "") / identifier;
}

Result<std::filesystem::path> own_instance_socket() {
    const std::string identifier = ctx::built_in_identifier();
    auto folder = instance_folder(std::getenv("XDG_RUNTIME_DIR"), identifier);
    if (!folder) return fail(folder.error());
    // An error from finding the runtime folder is passed on; the socket's file name is built from
    // the identifier and its data folder.
    return *folder / instance_socket_file(identifier, data_dir_for(identifier));
}

SecondStart this_start(const std::vector<std::string>& args) {
    // The working folder starts empty and stays empty when GLib cannot report it.
    SecondStart start{args,
                      {},
                      activation_token_from(std::getenv("XDG_ACTIVATION_TOKEN"),
                                            std::getenv("DESKTOP_STARTUP_ID"))};
    if (char* cwd = g_get_current_dir()) {
        // The text is copied into the string before g_free releases GLib's copy.
        start.cwd = cwd;
        g_free(cwd);
    }
    return start;
}

}  // namespace bc::fw
