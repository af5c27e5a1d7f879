#include "framework/settings_store.h"

#include <fstream>
#include <sstream>

#include "support/atomic_file.h"

namespace bc::fw {

SettingsStore::SettingsStore(std::filesystem::path file) : m_file(std::move(file)) {}

Result<> SettingsStore::load() {
    std::lock_guard lock(m_mutex);
    m_values = nlohmann::ordered_json::object();
    std::error_code ec;
    if (!std::filesystem::exists(m_file, ec)) return {};
    std::ifstream in(m_file, std::ios::binary);
    if (!in) return fail("The settings file " + m_file.string() + " could not be opened.");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return fail("The settings file " + m_file.string() + " does not hold a JSON object.");
    m_values = std::move(parsed);
    return {};
}

std::optional<nlohmann::json> SettingsStore::get(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    return nlohmann::json(*it);
}

Result<> SettingsStore::set(const std::string& key, nlohmann::json value) {
    // The lock spans the write so that two writers never save out of order.
    std::lock_guard lock(m_mutex);
    m_values[key] = nlohmann::ordered_json(value);
    if (m_file.empty()) return {};
    const std::string text = m_values.dump(2) + "\n";
    std::error_code ec;
    std::filesystem::create_directories(m_file.parent_path(), ec);
    return write_file_atomic(m_file, text);
}

}  // namespace bc::fw
