// The settings store over real files: a file it cannot read is never
// replaced by what the program runs on instead.
#include "framework/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <random>

#include "support/test_files.h"

namespace bc::fw {
namespace {

namespace fs = std::filesystem;

class SettingsStoreTest : public ::testing::Test {
  protected:
    fs::path file() const { return m_dir / "desktop.json"; }
    void write(const std::string& bytes) { test::write_all(file(), bytes); }
    std::string read() { return test::read_all(file()); }

    bc::test::TempDir m_temp{"brindle-settings"};
    fs::path m_dir = m_temp.path();
};

TEST_F(SettingsStoreTest, AFileThatCannotBeReadIsKeptByteForByteAndNothingIsWritten) {
    const std::string cases[] = {
        R"({"alerts_off": true, "port": 8123, "my_note": "keep me")",  // the closing brace is
                                                                       // missing
        R"([{"alerts_off": true}])",
        std::string(600, '[') + std::string(600, ']'),
        R"({"alerts_off": true, "pad": ")" + std::string(kMaxSettingsBytes, 'x') + "\"}",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 60));
        write(bytes);
        SettingsStore store(file());
        auto loaded = store.load();
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().find(file().string()), std::string::npos) << loaded.error();
        EXPECT_FALSE(store.get("alerts_off"));
        EXPECT_FALSE(store.set("port", 34665));
        EXPECT_EQ(store.get("port"), nlohmann::json(34665));  // the running program still has it
        EXPECT_EQ(read(), bytes);
    }

    // A folder in its place stays a folder.
    fs::remove(file());
    fs::create_directory(file());
    SettingsStore store(file());
    EXPECT_FALSE(store.load());
    EXPECT_FALSE(store.set("port", 34665));
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SettingsStoreTest, AReadableFileKeepsItsOtherKeysWhenOneIsSet) {
    write(R"({"alerts_off": true, "my_note": "keep me"})");
    SettingsStore store(file());
    ASSERT_TRUE(store.load());
    ASSERT_TRUE(store.set("port", 8123));
    EXPECT_EQ(nlohmann::json::parse(read()),
              nlohmann::json::parse(R"({"alerts_off": true, "my_note": "keep me", "port": 8123})"));

    // No file yet is an empty store that may be written.
    fs::remove(file());
    SettingsStore fresh(file());
    ASSERT_TRUE(fresh.load());
    EXPECT_TRUE(fresh.set("port", 1));
    EXPECT_TRUE(fs::exists(file()));
}

}  // namespace
}  // namespace bc::fw
