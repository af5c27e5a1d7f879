#include "support/curl_common.h"

#include <mutex>

namespace bc::http::detail {

namespace {
constexpr long kMaxRedirects = 5;
}

Result<Easy> new_easy() {
    static std::once_flag global_init;
    static CURLcode global_result = CURLE_OK;
    std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK) return fail(curl_easy_strerror(global_result));
    Easy curl(curl_easy_init());
    if (!curl) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
    return curl;
}

void set_web_get(CURL* handle, const std::string& url, curl_slist* headers, char* error_text) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
}

std::string failure_text(CURLcode code, const char* error_text) {
    return error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
}

}  // namespace bc::http::detail
