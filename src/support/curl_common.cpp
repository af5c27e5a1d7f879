/*
 * Holds what the HTTP clients share around libcurl: a once-per-process global set-up, fresh owned
 * handles, a GET limited to http and https, and the texts of a failed transfer. A caller gets a
 * handle from new_easy, configures it with set_web_get, and after a failed perform passes the code
 * and the error buffer to reported_failure, which logs libcurl's description and gives back a
 * sentence for people.
 */
#include "support/curl_common.h"

#include <cstdio>
#include <mutex>

namespace bc::http::detail {

namespace {
constexpr long kMaxRedirects = 5;
}

Result<Easy> new_easy() {
    // The first call's result is kept, so a failed global set-up is never retried and every later
    // call fails with the same text.
    static std::once_flag global_init;
    static CURLcode global_result = CURLE_OK;
    std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK) return fail(curl_easy_strerror(global_result));
    Easy curl(curl_easy_init());
    // curl_easy_init gives null on failure, which is reported as CURLE_FAILED_INIT's text.
    if (!curl) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
    return curl;
}

void set_web_get(CURL* handle, const std::string& url, curl_slist* headers, char* error_text) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // Both lists are needed: the first limits the first request, the second every redirect target,
    // so a redirect to another scheme fails with CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // libcurl writes into this buffer during the transfer, so it must hold CURL_ERROR_SIZE bytes,
    // start empty and outlive the perform.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
}

std::string failure_text(CURLcode code, const char* error_text) {
    // An empty buffer means libcurl wrote no detail, so the code's generic text is used instead.
    return error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
}

std::string plain_cause(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return "the download address is not a web address";
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "the server's name was not found";
        case CURLE_COULDNT_CONNECT:
            return "the server could not be reached";
        case CURLE_OPERATION_TIMEDOUT:
            return "the server stopped answering";
        case CURLE_TOO_MANY_REDIRECTS:
            return "the server sent us on too often";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return "the secure connection to the server failed";
        case CURLE_OUT_OF_MEMORY:
            return "there was not enough memory";
        default:
            return "the connection broke off";
    }
}

std::string reported_failure(const std::string& url, CURLcode code, const char* error_text) {
    std::fprintf(stderr, "http: %s: %s\n", url.c_str(), failure_text(code, error_text).c_str());
    std::fflush(stderr);
    return plain_cause(code);
}

}  // namespace bc::http::detail
