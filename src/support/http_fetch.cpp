#include "support/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "support/curl_common.h"

namespace bc::http {

namespace {

using detail::successful;

struct Transfer {
    CURL* curl;
    std::size_t max_bytes;
    std::string body;
    bool too_long = false;
    bool bad_status = false;
};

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

}  // namespace

Result<std::string> fetch_text(const std::string& url, const FetchOptions& options) {
    auto curl = detail::new_easy();
    if (!curl) return fail(curl.error());

    curl_slist* headers = nullptr;
    for (const char* header : {"user-agent: brindlecove-update", "cache-control: no-cache"}) {
        curl_slist* longer = curl_slist_append(headers, header);
        if (!longer) {
            curl_slist_free_all(headers);
            return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
        headers = longer;
    }
    detail::HeaderList header_list(headers);

    Transfer transfer{curl->get(), options.max_bytes, {}};
    char error_text[CURL_ERROR_SIZE] = "";
    // A limit of zero would mean no limit at all to libcurl.
    const long timeout_ms = std::max<long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count());

    CURL* handle = curl->get();
    detail::set_web_get(handle, url, header_list.get(), error_text);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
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
    if (code != CURLE_OK) return fail(detail::reported_failure(url, code, error_text));
    return std::move(transfer.body);
}

}  // namespace bc::http
