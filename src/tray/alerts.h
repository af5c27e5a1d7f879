#pragma once
// Desktop alerts that the service page asks for.
#include <filesystem>
#include <string>

#include "framework/app.h"

namespace bc::tray {

// The id an alert is shown under: the application's identifier when a regular
// file "uninstall.exe" lies in the program's folder (an installed copy), the
// published id of Windows PowerShell otherwise.
std::string alert_app_id(const std::filesystem::path& program_folder,
                         const std::string& identifier);

// Shows one alert on a thread of its own unless alerts are off; a click opens
// `path` through go_to_path. Returns at once.
void show_alert(fw::App& app, const std::string& title, const std::string& body,
                const std::string& path);

}  // namespace bc::tray
