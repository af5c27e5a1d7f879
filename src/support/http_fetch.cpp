#include "support/http_fetch.h"

#include <algorithm>

#include "support/http_download.h"

namespace bc::http {

Result<std::string> fetch_text(const std::string& url, const FetchOptions& options) {
    // A limit of zero would mean no limit at all.
    const auto limit =
        std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1), options.timeout);
    const DownloadOptions download_options{
        .headers = {{"cache-control", "no-cache"}},
        .stall_timeout = options.timeout,
        .max_bytes = options.max_bytes,
        .min_rate = 0,  // the whole request has its limit
        .total_timeout = limit,
        .server = url,
    };
    auto body = download(url, download_options, {});
    if (!body) return fail(body.error());
    return std::string(body->begin(), body->end());
}

}  // namespace bc::http
