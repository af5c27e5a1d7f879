// The ipc: scheme: bridge calls posted by the injected script. The caller is
// the engine's Origin header and the web view the request came from.
#include <libsoup/soup.h>

#include "framework/gtk/gtk_app.h"
#include "framework/gtk/scheme_response.h"

namespace bc::fw::gtk {

namespace {

constexpr gsize kMaxCallBody = 1 << 20;

enum class BodyError { Unreadable, TooLarge };

tl::expected<std::string, BodyError> read_body(WebKitURISchemeRequest* request) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return std::string();
    std::string body;
    char buffer[8192];
    for (;;) {
        GError* error = nullptr;
        gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, &error);
        if (n < 0) {
            g_clear_error(&error);
            g_object_unref(in);
            return tl::unexpected(BodyError::Unreadable);
        }
        if (n == 0) break;
        body.append(buffer, static_cast<size_t>(n));
        if (body.size() > kMaxCallBody) {
            g_object_unref(in);
            return tl::unexpected(BodyError::TooLarge);
        }
    }
    g_object_unref(in);
    return body;
}

// The body of the answer to a call. Its texts may come from the system
// (paths, error messages); any ill-formed UTF-8 in them is sent as U+FFFD
// instead of failing the call.
std::string answer_text(const BridgeReply& reply) {
    const Json answer = reply.ok ? Json{{"ok", true}, {"value", reply.value}}
                                 : Json{{"ok", false}, {"error", reply.error}};
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The command's name from the request path; a name that does not decode (an
// escaped NUL, a broken escape) keeps its raw text, so the answer still
// names what the page asked for.
std::string command_name(const char* path) {
    const char* raw = path && *path == '/' ? path + 1 : (path ? path : "");
    char* unescaped = g_uri_unescape_string(raw, nullptr);
    std::string command = unescaped ? unescaped : raw;
    g_free(unescaped);
    return command;
}

}  // namespace

void GtkApp::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header =
        request_headers ? soup_message_headers_get_one(request_headers, "Origin") : nullptr;
    const std::string origin = origin_header ? ascii_lower(origin_header) : "null";
    // Made once per call and shared with the answer, which may come later.
    auto headers = std::make_shared<const HeaderList>(HeaderList{
        {"Access-Control-Allow-Origin", origin_header ? origin_header : "null"},
        {"Access-Control-Allow-Headers", "Content-Type"},
        {"Access-Control-Allow-Methods", "POST"},
        {"Cache-Control", "no-store"},
    });
    if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "OPTIONS") == 0) {
        finish(request, "", "text/plain", 204, *headers);
        return;
    }

    const std::string command = command_name(webkit_uri_scheme_request_get_path(request));

    auto respond_now = [&](const BridgeReply& reply) {
        finish(request, answer_text(reply), "application/json", 200, *headers);
    };

    auto body = read_body(request);
    auto window = self->window_of(webkit_uri_scheme_request_get_web_view(request));
    if (!body && body.error() == BodyError::TooLarge) {
        respond_now(BridgeReply{false, nullptr, too_large_text(command)});
        return;
    }
    if (!body || !window) {
        respond_now(BridgeReply{false, nullptr, not_allowed_text(command)});
        return;
    }

    g_object_ref(request);
    BridgeCall call{command, *body, window->label(), origin};
    self->m_bridge->handle(call, [self, request, headers](BridgeReply reply) {
        auto deliver = [request, headers, reply = std::move(reply)] {
            finish(request, answer_text(reply), "application/json", 200, *headers);
            g_object_unref(request);
        };
        if (self->on_loop_thread())
            deliver();
        else
            self->post(std::move(deliver));
    });
}

}  // namespace bc::fw::gtk
