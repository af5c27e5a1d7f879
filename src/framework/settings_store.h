#pragma once
// A small JSON settings file in the data folder (desktop.json): one object,
// read once, saved whole and atomically after every change.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/result.h"

namespace bc::fw {

class SettingsStore {
  public:
    SettingsStore() = default;
    explicit SettingsStore(std::filesystem::path file);

    // Reads the file; a missing file is an empty store. A file that cannot be
    // read or does not hold a JSON object is an error: the store is then empty
    // and is never saved, so that file stays as it is.
    Result<> load();
    std::optional<nlohmann::json> get(const std::string& key) const;
    // Sets a key and saves the whole store; a store whose file could not be
    // read keeps the value in memory and writes nothing.
    Result<> set(const std::string& key, nlohmann::json value);
    const std::filesystem::path& file() const { return m_file; }

  private:
    mutable std::mutex m_mutex;
    std::filesystem::path m_file;
    nlohmann::ordered_json m_values = nlohmann::ordered_json::object();
    bool m_unreadable = false;
};

// The largest settings file that is read.
inline constexpr std::size_t kMaxSettingsBytes = 1 << 20;

}  // namespace bc::fw
