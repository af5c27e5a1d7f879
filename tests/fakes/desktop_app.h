#pragma once
// A headless application with the desktop parts of the shell's setup: State
// and Updates, the application menu, window "main" with its menu bar hidden,
// the tray, the global shortcut and the deep-link listener. The start gate is
// left out, so no service is started.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/startup.h"
#include "context/app_context.h"
#include "framework/headless/headless_app.h"
#include "shell/deep_links.h"
#include "shell/pages.h"
#include "shell/state.h"
#include "support/test_files.h"
#include "tray/app_menu.h"
#include "tray/shortcut.h"
#include "tray/tray.h"
#include "tray/tray_state.h"
#include "update/updates.h"

namespace bc::test {

// The generated context, with a plain square icon when `with_icon`.
inline std::shared_ptr<const ctx::AppContext> desktop_context(bool with_icon = true) {
    auto decode = [with_icon](std::string_view, int size) -> Result<ctx::Image> {
        if (!with_icon) return fail("no decoder in this test");
        ctx::Image image;
        image.width = image.height = size;
        image.rgba.assign(static_cast<size_t>(size) * size * 4, 0x80);
        return image;
    };
    return std::make_shared<const ctx::AppContext>(
        ctx::build_generated_context(ctx::PageSet{}, 32, decode));
}

class DesktopApp {
  public:
    explicit DesktopApp(fw::HeadlessOptions options = {}, bool with_icon = true) {
        options.data_dir = m_dir.path();
        fw::Builder builder;
        builder.setup = setup;
        builder.on_run_event = app::on_run_event;
        builder.on_second_instance = shell::on_second_instance;
        m_app = std::make_unique<fw::HeadlessApp>(desktop_context(with_icon), std::move(builder),
                                                  std::move(options));
    }
    // Writes files into the data folder before start().
    void write(const std::string& name, const std::string& text) { write_all(m_dir / name, text); }
    std::string read(const std::string& name) const { return read_all(m_dir / name); }
    bool exists(const std::string& name) const { return std::filesystem::exists(m_dir / name); }

    Result<> start() { return m_app->start(); }
    fw::HeadlessApp& app() { return *m_app; }
    std::shared_ptr<shell::State> state() { return shell::app_state(*m_app); }
    std::shared_ptr<tray::TrayState> tray_state() { return tray::tray_state(*m_app); }
    std::shared_ptr<fw::HeadlessWindow> main() {
        return m_app->headless_window(shell::kMainWindow);
    }
    fw::HeadlessTrayRecord tray() {
        auto record = m_app->tray_record(tray::kTrayId);
        EXPECT_TRUE(record.has_value());
        return record.value_or(fw::HeadlessTrayRecord{});
    }
    const std::filesystem::path& dir() const { return m_dir.path(); }

    // Runs fn on the loop thread, as the framework's handlers do.
    template <class F>
    auto on_loop(F fn) {
        return m_app->call(std::move(fn));
    }

  private:
    static Result<> setup(fw::App& app) {
        bool alerts_off = false;
        if (auto value = app.settings().get("alerts_off"))
            alerts_off = value->is_boolean() && value->get<bool>();
        app.manage(std::make_shared<update::Updates>());
        app.manage(std::make_shared<shell::State>(*app.app_data_dir(), shell::RuntimeCommand{}));
        app.manage(std::make_shared<tray::TrayState>(alerts_off));
        auto menu = tray::build_app_menu(app);
        if (!menu) return fail(menu.error());
        if (auto set = app.set_app_menu(std::move(*menu), tray::on_app_menu_event); !set)
            return set;
        auto window = app.create_window(app::main_window_options());
        if (!window) return fail(window.error());
        if (auto created = tray::create_tray(app); !created) return created;
        tray::register_global_shortcut(app);
        app.listen_app_event(fw::kDeepLinkEvent, shell::on_deep_link);
        return {};
    }

    // The data folder, made before the application and removed after it.
    TempDir m_dir{"brindle-desktop-test"};
    std::unique_ptr<fw::HeadlessApp> m_app;
};

}  // namespace bc::test
