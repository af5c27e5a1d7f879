#pragma once
// Desktop alerts that the service page asks for.
#include <filesystem>
#include <string>

#include "framework/app.h"

namespace bc::tray {

// The Windows toast identity: the application's identifier when a regular
// file "uninstall.exe" lies in the program's folder (an installed copy), the
// published id of Windows PowerShell otherwise.
std::string alert_app_id(const std::filesystem::path& program_folder,
                         const std::string& identifier);

// Whom an alert is sent as.
struct AlertSender {
    std::string app_name;
    std::string desktop_entry;
    std::string icon;
};

// Windows: the toast's application id by the rule above, nothing else.
AlertSender windows_alert_sender(const std::filesystem::path& program_folder,
                                 const std::string& identifier);
// Linux: the product name, our desktop entry and our themed icon.
AlertSender linux_alert_sender(const std::string& product_name);

// Shows one alert on a thread of its own unless alerts are off; a click opens
// `path` through go_to_path. Returns at once.
void show_alert(fw::App& app, const std::string& title, const std::string& body,
                const std::string& path);

}  // namespace bc::tray
