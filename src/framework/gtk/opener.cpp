// Addresses and folders handed to the desktop's default programs through GIO.
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/scheme_response.h"

namespace bc::fw::gtk {

Result<> GtkApp::open_url(const std::string& url) {
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    const std::string scheme = parsed ? ascii_lower(g_uri_get_scheme(parsed)) : "";
    if (parsed) g_uri_unref(parsed);
    if (scheme != "http" && scheme != "https" && scheme != "mailto")
        return fail("Only web and mail addresses are opened.");
    GError* error = nullptr;
    // GIO chooses the desktop's default program for the scheme.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "no program opens it";
        g_clear_error(&error);
        return fail("The address could not be opened: " + message + ".");
    }
    return {};
}

Result<> GtkApp::open_path(const std::filesystem::path& folder) {
    std::error_code ec;
    // The error_code overload never throws: a missing path or one that cannot be read counts as
    // not a folder.
    if (!std::filesystem::is_directory(folder, ec)) return fail("Only folders are opened.");
    GFile* file = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(file);
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    g_object_unref(file);
    if (!ok) {
        std::string message = error ? error->message : "no program opens it";
        g_clear_error(&error);
        return fail("The folder could not be opened: " + message + ".");
    }
    return {};
}

}  // namespace bc::fw::gtk
