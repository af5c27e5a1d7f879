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

namespace {

// The argument readers: each takes every argument its command needs from the
// call, or gives the first one that is refused.
struct NeedsCountArgs {
    uint32_t n = 0;
    std::optional<uint32_t> sessions;
};

Arg<NeedsCountArgs> needs_count_args(const Json& args) {
    auto n = u32_arg(args, "n");
    if (!n) return tl::unexpected(n.error());
    auto sessions = optional_u32_arg(args, "sessions");
    if (!sessions) return tl::unexpected(sessions.error());
    return NeedsCountArgs{*n, *sessions};
}

// The call must carry a key, though the alert does not use it.
struct NotifyArgs {
    std::string key, title, body, path;
};

Arg<NotifyArgs> notify_args(const Json& args) {
    NotifyArgs out;
    for (auto [key, field] : {std::pair{"key", &out.key}, std::pair{"title", &out.title},
                              std::pair{"body", &out.body}, std::pair{"path", &out.path}}) {
        auto text = text_arg(args, key);
        if (!text) return tl::unexpected(text.error());
        *field = std::move(*text);
    }
    return out;
}

Arg<std::optional<std::string>> ready_args(const Json& args) {
    return optional_text_arg(args, "version");
}

// A command without arguments that answers null once it has run.
fw::Command answering_null(void (*body)(fw::App&)) {
    return [body](fw::App& app, fw::Invocation& call) {
        body(app);
        call.resolve(nullptr);
    };
}

// A command without arguments that answers with what its body gives.
template <class Body>
fw::Command answering(Body body) {
    return [body](fw::App& app, fw::Invocation& call) { call.resolve(Json(body(app))); };
}

// A command whose arguments `read` takes first: a refused argument answers
// the call with the bridge's argument text and runs nothing.
template <class Read, class Body>
fw::Command reading(Read read, Body body) {
    return [read, body](fw::App& app, fw::Invocation& call) {
        auto args = read(call.args);
        if (!args)
            return call.reject(
                fw::invalid_args_text(args.error().key, call.command, args.error().reason));
        body(app, call, std::move(*args));
    };
}

}  // namespace

fw::CommandTable command_table() {
    return {
        {"cancel_quit", answering_null(shell::cancel_quit)},
        {"check_again", answering_null(shell::start_gate)},
        {"install_need",
         [](fw::App& app, fw::Invocation& call) {
             setup::install_need(app, std::move(call), setup::program_folders());
         }},
        {"install_progress", answering([](fw::App&) { return setup::install_progress(); })},
        {"needs_count", reading(needs_count_args,
                                [](fw::App& app, fw::Invocation& call, NeedsCountArgs args) {
                                    needs_count(app, args.n, args.sessions);
                                    call.resolve(nullptr);
                                })},
        {"notify", reading(notify_args,
                           [](fw::App& app, fw::Invocation& call, NotifyArgs args) {
                               notify(app, args.title, args.body, args.path);
                               call.resolve(nullptr);
                           })},
        {"open_logs", answering_null(shell::open_logs)},
        {"quit_now", answering_null(shell::quit_now)},
        {"ready",
         reading(ready_args,
                 [](fw::App& app, fw::Invocation& call, std::optional<std::string> version) {
                     call.resolve(shell::ready(app, version));
                 })},
        {"retry", answering_null(shell::retry)},
        {"typing", answering_null(shell::typing)},
        {"update_state", answering(update::update_state)},
        {"update_later", answering_null(update::update_later)},
        {"update_now", answering_null(update::update_now)},
        {"update_restart", answering_null(update::update_restart)},
    };
}

}  // namespace bc::app
