// Size and place of each window, kept in the data folder.
#include <fstream>
#include <sstream>

#include "framework/gtk/gtk_app.h"
#include "support/atomic_file.h"

namespace bc::fw::gtk {

void GtkApp::remember_geometry(const std::string& label, int x, int y, int w, int h) {
    std::lock_guard lock(m_mutex);
    m_geometry[label] = Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

std::optional<std::array<int, 4>> GtkApp::saved_geometry(const std::string& label) {
    std::lock_guard lock(m_mutex);
    if (!m_geometry_loaded) {
        m_geometry_loaded = true;
        if (auto dir = app_data_dir()) {
            std::ifstream in(*dir / "window-state.json");
            std::stringstream text;
            text << in.rdbuf();
            auto parsed = Json::parse(text.str(), nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object()) m_geometry = parsed;
        }
    }
    auto it = m_geometry.find(label);
    if (it == m_geometry.end() || !it->is_object()) return std::nullopt;
    try {
        return std::array<int, 4>{it->at("x").get<int>(), it->at("y").get<int>(),
                                  it->at("width").get<int>(), it->at("height").get<int>()};
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

void GtkApp::save_window_state() {
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        if (!m_geometry_loaded || m_geometry.empty()) return;
        text = m_geometry.dump(2) + "\n";
    }
    if (auto dir = app_data_dir()) (void)write_file_atomic(*dir / "window-state.json", text);
}

}  // namespace bc::fw::gtk
