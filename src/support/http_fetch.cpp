#include "support/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace bc::http {

namespace {

constexpr long kMaxRedirects = 5;

struct Transfer {
    CURL* curl;
    std::size_t max_bytes;
    std::string body;
    bool too_long = false;
    bool bad_status = false;
};

bool successful(long status) {
    return status >= 200 && status <= 299;
}

// Stops the transfer early when the answer is not wanted: an error status (its body is never
// read) or a body over the cap, whether Content-Length announces it or the bytes show it.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer.body.empty()) {
        long status = 0;
        curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
        if (!successful(status)) {
            transfer.bad_status = true;
            return 0;
        }
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0 && static_cast<curl_off_t>(transfer.max_bytes) < announced) {
            transfer.too_long = true;
            return 0;
        }
    }
    if (length > transfer.max_bytes - transfer.body.size()) {
        transfer.too_long = true;
        return 0;
    }
    transfer.body.append(data, length);
    return length;
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Result<std::string> fetch_text(const std::string& url, const FetchOptions& options) {
    static std::once_flag global_init;
    static CURLcode global_result = CURLE_OK;
    std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK) return fail(curl_easy_strerror(global_result));

    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return fail(curl_easy_strerror(CURLE_FAILED_INIT));

    curl_slist* headers = nullptr;
    for (const char* header : {"user-agent: brindlecove-update", "cache-control: no-cache"}) {
        curl_slist* longer = curl_slist_append(headers, header);
        if (!longer) {
            curl_slist_free_all(headers);
            return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
        headers = longer;
    }
    std::unique_ptr<curl_slist, ListDeleter> header_list(headers);

    Transfer transfer{curl.get(), options.max_bytes, {}};
    char error_text[CURL_ERROR_SIZE] = "";
    // A limit of zero would mean no limit at all to libcurl.
    const long timeout_ms = std::max<long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count());

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // Signals cannot be used for time limits when other threads run transfers too.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

    if (transfer.too_long) {
        return fail(url + " sent more than " + std::to_string(options.max_bytes) + " bytes");
    }
    if (transfer.bad_status || (code == CURLE_OK && !successful(status))) {
        return fail(url + " answered " + std::to_string(status));
    }
    if (code != CURLE_OK) {
        return fail(error_text[0] != '\0' ? std::string(error_text)
                                          : std::string(curl_easy_strerror(code)));
    }
    return std::move(transfer.body);
}

}  // namespace bc::http
