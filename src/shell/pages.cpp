/*
 * Builds the local pages' addresses and loads them into window "main" or into small dialog
 * windows. Outside text passes through page_text, page_url puts the data as JSON in the fragment,
 * and show_page loads that address. The functions for window "main" do nothing when it is gone.
 */
#include "shell/pages.h"

#include <cstdio>
#include <cstdlib>

#include "framework/bridge.h"
#include "support/url.h"
#include "support/utf8.h"

namespace bc::shell {

std::string page_text(std::string_view text) {
    std::string valid = utf8::replace_invalid(text);
    std::size_t chars = 0;
    for (std::size_t at = 0; at < valid.size(); ++at) {
        // Characters are counted by their lead bytes; a byte 10xxxxxx continues the one before it,
        // and that count is right only after the bad sequences are replaced.
        if ((static_cast<unsigned char>(valid[at]) & 0xC0) == 0x80) continue;
        // At the lead byte of character 2001 the text is cut just before it, so a longer text
        // keeps exactly 2000 characters plus U+2026; a text of exactly 2000 never gets here.
        if (chars == kPageTextChars) {
            valid.resize(at);
            return valid + "\u2026";
        }
        ++chars;
    }
    return valid;
}

std::string page_url(const std::string& page, const fw::Json& data) {
    auto address = url::parse(page, fw::kLocalRoot);
    // A page name that does not parse against fw::kLocalRoot ends the process.
    if (!address) {
        std::fprintf(stderr, "the local page address of %s does not parse\n", page.c_str());
        std::abort();
    }
    std::string href = address->href();
    const auto hash = href.find('#');
    if (hash != std::string::npos) href.erase(hash);
    // dump(-1) writes compact JSON, false keeps non-ASCII as UTF-8 for fragment_encode, and the
    // replace handler writes bad UTF-8 as U+FFFD instead of throwing.
    return href + "#" +
           url::fragment_encode(data.dump(-1, ' ', false, fw::Json::error_handler_t::replace));
}

void open_dialog_window(fw::App& app, DialogWindow dialog) {
    fw::WindowOptions options;
    options.label = std::move(dialog.label);
    options.url = std::move(dialog.url);
    options.title = std::move(dialog.title);
    options.width = 420;
    options.height = dialog.height;
    options.resizable = false;
    options.always_on_top = dialog.always_on_top;
    options.centered = true;
    options.focused = dialog.focused;
    options.menu_hidden = true;
    (void)app.create_window(std::move(options));
}

void show_page(fw::App& app, const std::string& page, const fw::Json& data) {
    show_page_at(app, page_url(page, data));
}

void show_page_at(fw::App& app, const std::string& address) {
    auto window = app.window(kMainWindow);
    if (!window) return;
    (void)window->navigate(address);
    (void)window->show();
}

void show_main_window(fw::App& app) {
    auto window = app.window(kMainWindow);
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

void toggle_main_window(fw::App& app) {
    auto window = app.window(kMainWindow);
    if (!window) return;
    auto visible = window->is_visible();
    // A question left unanswered counts as no, so the window is shown.
    if (!visible || !*visible) return show_main_window(app);
    auto focused = window->is_focused();
    if (!focused || !*focused) return show_main_window(app);
    (void)window->hide();
}

}  // namespace bc::shell
