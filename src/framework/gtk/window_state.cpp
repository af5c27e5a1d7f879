// Size and place of each window, kept in the data folder.
#include <cstdio>

#include "framework/gtk/gtk_app.h"
#include "support/atomic_file.h"
#include "support/small_file.h"
#include "support/strict_json.h"

namespace bc::fw::gtk {

void GtkApp::remember_geometry(const std::string& label, int x, int y, int w, int h) {
    std::lock_guard lock(m_mutex);
    // Only the in-memory map changes here; save_window_state writes it to disk.
    m_geometry[label] = Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

std::optional<std::array<int, 4>> GtkApp::saved_geometry(const std::string& label) {
    std::lock_guard lock(m_mutex);
    // The file is loaded once, on the first query. Without a data folder the map stays empty.
    if (!m_geometry_loaded) {
        m_geometry_loaded = true;
        if (auto dir = app_data_dir()) load_window_state(*dir / "window-state.json");
    }
    auto it = m_geometry.find(label);
    // A missing label, or an entry that is not an object, gives no geometry.
    if (it == m_geometry.end() || !it->is_object()) return std::nullopt;
    try {
        return std::array<int, 4>{it->at("x").get<int>(), it->at("y").get<int>(),
                                  it->at("width").get<int>(), it->at("height").get<int>()};
    } catch (const Json::exception&) {
        // A missing field or a non-integer value throws, so a partial entry counts as none.
        return std::nullopt;
    }
}

// A file that cannot be read is left as it is: the windows open at their
// default places and nothing is written back over it. Under m_mutex.
void GtkApp::load_window_state(const std::filesystem::path& file) {
    auto text = read_small_file(file, kMaxSettingsBytes);
    std::string problem;
    if (!text) {
        problem = text.error();
    } else if (*text) {
        auto parsed = json::parse_bounded_ordered(**text);
        if (parsed && parsed->is_object()) {
            m_geometry = std::move(*parsed);
            return;
        }
        problem = file.string() + " does not hold a JSON object (" +
                  (parsed ? std::string("another JSON value") : parsed.error()) + ")";
    } else {
        // An empty result is not a problem: nothing is loaded, and saving stays allowed.
        return;
    }
    m_geometry_unreadable = true;
    std::fprintf(stderr, "window state: %s, so it was ignored and is left as it is.\n",
                 problem.c_str());
    std::fflush(stderr);
}

void GtkApp::save_window_state() {
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        // Nothing is written if the geometry was never loaded, if it is empty, or if the file was
        // unreadable, so that file stays as it is.
        if (!m_geometry_loaded || m_geometry.empty() || m_geometry_unreadable) return;
        text = m_geometry.dump(2) + "\n";
    }
    // The write happens outside the lock, and its result is discarded.
    if (auto dir = app_data_dir()) (void)save_file(*dir / "window-state.json", text);
}

}  // namespace bc::fw::gtk
