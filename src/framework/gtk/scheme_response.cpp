/*
 * Answers a WebKit scheme request from an in-memory body: the body is copied into a GBytes,
 * wrapped in a memory stream of known length, given the content type, status and extra headers,
 * and finished on the request. This code's own references to response, stream and bytes are
 * dropped afterwards.
 */
#include "framework/gtk/scheme_response.h"

#include <libsoup/soup.h>

namespace bc::fw::gtk {

std::string ascii_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

void finish(WebKitURISchemeRequest* request, std::string body, const std::string& content_type,
            int status, const HeaderList& headers) {
    const gsize size = body.size();
    // The body is copied rather than borrowed because the by-value string is destroyed when this
    // call returns, while the stream may still be read later.
    GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers)
        soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace bc::fw::gtk
