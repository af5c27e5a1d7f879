#include "app/dispatcher.h"

#include "framework/bridge.h"
#include "setup/install.h"
#include "setup/progress.h"
#include "shell/commands.h"
#include "shell/state.h"
#include "shell/supervisor.h"
#include "tray/alerts.h"
#include "tray/tray.h"
#include "update/download.h"
#include "update/updates.h"
#include "update/window.h"

namespace bc::app {

void needs_count(fw::App& app, uint32_t n, std::optional<uint32_t> sessions) {
    {
        auto state = shell::app_state(app);
        std::lock_guard lock(state->mutex);
        state->needs = n;
        if (sessions) state->sessions = *sessions;
    }
    tray::refresh_tray(app);
}

void notify(fw::App& app, const std::string& title, const std::string& body,
            const std::string& path) {
    tray::show_alert(app, title, body, path);
}

namespace {

using fw::Json;

struct ArgError {
    std::string key;
    std::string reason;
};

template <class T>
using Arg = tl::expected<T, ArgError>;

// A value as an error text may show it: scalars written out and cut to a
// short prefix, arrays and objects only named, so no text grows with what a
// page sent.
std::string preview(const Json& value) {
    if (value.is_array() || value.is_object()) return value.type_name();
    constexpr std::size_t kPreviewBytes = 40;
    std::string text = std::string(value.type_name()) + " `" +
                       value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > kPreviewBytes) {
        std::size_t cut = kPreviewBytes;
        // Never between the bytes of one character.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "\u2026";
    }
    return text + "`";
}

const Json* find_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

Arg<std::string> text_arg(const Json& args, const char* key) {
    const Json* value = find_arg(args, key);
    if (!value) return tl::unexpected(ArgError{key, "missing required key " + std::string(key)});
    if (!value->is_string())
        return tl::unexpected(ArgError{
            key, "invalid type: " + std::string(value->type_name()) + ", expected a string"});
    return value->get<std::string>();
}

Arg<std::optional<std::string>> optional_text_arg(const Json& args, const char* key) {
    if (!find_arg(args, key)) return std::optional<std::string>();
    auto text = text_arg(args, key);
    if (!text) return tl::unexpected(text.error());
    return std::optional<std::string>(*text);
}

// A JSON number without fraction or exponent from 0 to 4294967295. The
// parser keeps such numbers as integers; a fraction or an exponent makes a
// floating-point value, which is refused even when it is whole.
Arg<std::optional<uint32_t>> optional_u32_arg(const Json& args, const char* key) {
    const Json* value = find_arg(args, key);
    if (!value) return std::optional<uint32_t>();
    if (value->is_number_unsigned() && value->get<uint64_t>() <= 0xFFFFFFFFull)
        return std::optional<uint32_t>(static_cast<uint32_t>(value->get<uint64_t>()));
    // Integers that reach here are negative or too large: at most 20 digits.
    if (value->is_number_integer())
        return tl::unexpected(
            ArgError{key, "invalid value: integer `" + value->dump() + "`, expected u32"});
    return tl::unexpected(ArgError{key, "invalid type: " + preview(*value) + ", expected u32"});
}

Arg<uint32_t> u32_arg(const Json& args, const char* key) {
    auto value = optional_u32_arg(args, key);
    if (!value) return tl::unexpected(value.error());
    if (!*value) return tl::unexpected(ArgError{key, "missing required key " + std::string(key)});
    return **value;
}

}  // namespace

bool invoke_handler(fw::App& app, fw::Invocation& call) {
    const std::string& name = call.command;
    const Json& args = call.args;
    auto refuse = [&](const ArgError& error) {
        call.reject(fw::invalid_args_text(error.key, name, error.reason));
        return true;
    };
    auto answer_null = [&] {
        call.resolve(nullptr);
        return true;
    };

    if (name == "cancel_quit") {
        shell::cancel_quit(app);
        return answer_null();
    }
    if (name == "check_again") {
        shell::start_gate(app);
        return answer_null();
    }
    if (name == "install_need") {
        setup::install_need(app, std::move(call), setup::program_folders());
        return true;
    }
    if (name == "install_progress") {
        call.resolve(Json(setup::install_progress()));
        return true;
    }
    if (name == "needs_count") {
        auto n = u32_arg(args, "n");
        if (!n) return refuse(n.error());
        auto sessions = optional_u32_arg(args, "sessions");
        if (!sessions) return refuse(sessions.error());
        needs_count(app, *n, *sessions);
        return answer_null();
    }
    if (name == "notify") {
        // The call must carry a key, though the alert does not use it.
        auto key = text_arg(args, "key");
        if (!key) return refuse(key.error());
        auto title = text_arg(args, "title");
        if (!title) return refuse(title.error());
        auto body = text_arg(args, "body");
        if (!body) return refuse(body.error());
        auto path = text_arg(args, "path");
        if (!path) return refuse(path.error());
        notify(app, *title, *body, *path);
        return answer_null();
    }
    if (name == "open_logs") {
        shell::open_logs(app);
        return answer_null();
    }
    if (name == "quit_now") {
        shell::stop_runtime(app);
        app.exit(0);
        return answer_null();
    }
    if (name == "ready") {
        auto version = optional_text_arg(args, "version");
        if (!version) return refuse(version.error());
        call.resolve(shell::ready(app, *version));
        return true;
    }
    if (name == "retry") {
        shell::retry(app);
        return answer_null();
    }
    if (name == "typing") {
        shell::typing(app);
        return answer_null();
    }
    if (name == "update_state") {
        call.resolve(update::update_state(app));
        return true;
    }
    if (name == "update_later") {
        update::update_later(app);
        return answer_null();
    }
    if (name == "update_now") {
        update::update_now(app);
        return answer_null();
    }
    if (name == "update_restart") {
        update::update_restart(app);
        return answer_null();
    }
    return false;
}

}  // namespace bc::app
