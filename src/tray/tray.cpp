#include "tray/tray.h"

#include "shell/pages.h"
#include "shell/state.h"

namespace bc::tray {

std::string tooltip_text(uint32_t needs, const std::optional<std::string>& shortcut_problem) {
    std::string text;
    if (needs == 0)
        text = "Brindlecove: nothing needs you";
    else if (needs == 1)
        text = "Brindlecove: 1 thing needs you";
    else
        text = "Brindlecove: " + std::to_string(needs) + " things need you";
    if (shortcut_problem) text += "\n" + *shortcut_problem;
    return text;
}

void refresh_tray(fw::App& app) {
    uint32_t needs = 0;
    {
        auto state = shell::app_state(app);
        std::lock_guard lock(state->mutex);
        needs = state->needs;
    }
    if (auto window = app.window(shell::kMainWindow))
        (void)window->set_badge_count(needs > 0 ? std::optional<int64_t>(needs) : std::nullopt);
}

}  // namespace bc::tray
