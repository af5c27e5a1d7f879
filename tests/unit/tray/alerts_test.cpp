/*
 * Checks how the alert sender identity is chosen. On Windows the given id becomes the app name
 * only when a regular file named uninstall.exe sits in the given folder; an empty path, a missing
 * file or a directory of that name all leave the fixed kPowerShell name. The Linux sender takes
 * the given name as app name and fills in a desktop entry and an icon.
 */
#include "tray/alerts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_files.h"

namespace bc::tray {
namespace {

constexpr const char* kPowerShell =
    "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";

TEST(AlertSenderTest, WindowsIdFollowsTheUninstallerBesideTheProgram) {
    test::TempDir folder;
    const auto uninstaller = folder.path() / "uninstall.exe";
    EXPECT_EQ(windows_alert_sender(folder.path(), "brindlecove.desktop").app_name, kPowerShell);
    EXPECT_EQ(windows_alert_sender({}, "brindlecove.desktop").app_name, kPowerShell);

    // A directory carrying the uninstaller's name does not count as the uninstaller.
    std::filesystem::create_directory(uninstaller);
    EXPECT_EQ(windows_alert_sender(folder.path(), "brindlecove.desktop").app_name, kPowerShell);
    std::filesystem::remove(uninstaller);

    // Any regular file at that path is enough here; a two-byte file is written. Once it exists,
    // the desktop entry and icon come back empty.
    std::ofstream(uninstaller) << "MZ";
    const AlertSender installed = windows_alert_sender(folder.path(), "brindlecove.desktop");
    EXPECT_EQ(installed.app_name, "brindlecove.desktop");
    EXPECT_EQ(installed.desktop_entry, "");
    EXPECT_EQ(installed.icon, "");
}

TEST(AlertSenderTest, LinuxAlertsNameTheProductItsEntryAndItsIcon) {
    const AlertSender sender = linux_alert_sender("Brindlecove");
    EXPECT_EQ(sender.app_name, "Brindlecove");
    EXPECT_EQ(sender.desktop_entry, "brindlecove");
    EXPECT_EQ(sender.icon, "brindlecove");
}

}  // namespace
}  // namespace bc::tray
