#pragma once
// What the two HTTP clients (fetch_text and download) share: libcurl's
// one-time set-up, owned handles, a GET that may only speak http and https
// (redirects included), and the texts of a failed transfer.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "support/result.h"

namespace bc::http::detail {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

inline bool successful(long status) {
    return status >= 200 && status <= 299;
}

// A new handle, after libcurl's global set-up (done once, thread-safe).
Result<Easy> new_easy();

// GET `url` with `headers`, http and https only, up to five redirects, no
// signals (other threads run transfers too), errors into `error_text`.
void set_web_get(CURL* handle, const std::string& url, curl_slist* headers, char* error_text);

// libcurl's own description of a failed transfer.
std::string failure_text(CURLcode code, const char* error_text);

// A short plain cause for a failed transfer ("the server stopped answering"),
// for texts that people read; libcurl's own description is for the log.
std::string plain_cause(CURLcode code);

// Writes "{url}: {libcurl's description}" to standard error and gives the
// plain cause.
std::string reported_failure(const std::string& url, CURLcode code, const char* error_text);

}  // namespace bc::http::detail
