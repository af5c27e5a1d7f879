/*
 * Keeps the settings as an ordered JSON object in memory, guarded by one mutex. load replaces them
 * from the file, get returns a copy, and set changes one key and saves the whole object. A load
 * that fails sets m_unreadable, and set then refuses to write, so a file that could not be read is
 * never overwritten. A store with an empty path lives in memory only.
 */
#include "framework/settings_store.h"

#include "support/atomic_file.h"
#include "support/small_file.h"
#include "support/strict_json.h"

namespace bc::fw {

SettingsStore::SettingsStore(std::filesystem::path file) : m_file(std::move(file)) {}

Result<> SettingsStore::load() {
    std::lock_guard lock(m_mutex);
    // The store is reset before reading, so a failed load leaves it empty and a repeated load
    // starts clean.
    m_values = nlohmann::ordered_json::object();
    m_unreadable = false;
    auto text = read_small_file(m_file, kMaxSettingsBytes);
    if (!text) {
        m_unreadable = true;
        return fail("The settings file " + text.error() +
                    ", so it was ignored and is left as it is; defaults are used.");
    }
    // A success without text leaves the store empty and still writable.
    if (!*text) return {};
    auto parsed = json::parse_bounded_ordered(**text);
    if (!parsed || !parsed->is_object()) {
        m_unreadable = true;
        return fail("The settings file " + m_file.string() + " does not hold a JSON object (" +
                    (parsed ? std::string("another JSON value") : parsed.error()) +
                    "), so it was ignored and is left as it is; defaults are used.");
    }
    // ordered_json keeps the keys in file order, so a save keeps that order.
    m_values = std::move(*parsed);
    return {};
}

std::optional<nlohmann::json> SettingsStore::get(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    // The value is returned as a copy in plain json, so callers hold nothing inside the store.
    return nlohmann::json(*it);
}

Result<> SettingsStore::set(const std::string& key, nlohmann::json value) {
    // The lock spans the write so that two writers never save out of order.
    std::lock_guard lock(m_mutex);
    // The value is kept in memory even when the save below is refused or fails.
    m_values[key] = nlohmann::ordered_json(value);
    if (m_file.empty()) return {};
    if (m_unreadable)
        return fail("The settings file " + m_file.string() +
                    " was not read, so it is not written.");
    const std::string text =
        m_values.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::error_code ec;
    // A failure here is ignored; save_file reports it if the folder is still missing.
    std::filesystem::create_directories(m_file.parent_path(), ec);
    return save_file(m_file, text);
}

}  // namespace bc::fw
