#include "support/http_download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

#include "support/curl_common.h"

namespace bc::http {

namespace {

using detail::successful;

// Larger than libcurl's default so that a fast connection needs fewer calls per megabyte.
constexpr long kBufferBytes = 256 << 10;

struct Transfer {
    CURL* curl = nullptr;
    const DownloadOptions* options = nullptr;
    const BodyChunkHandler* on_chunk = nullptr;
    std::vector<std::uint8_t> body;
    std::optional<std::uint64_t> total;
    bool started = false;
    bool too_long = false;
    bool bad_status = false;
    std::optional<std::string> handler_failure;
    // The last moment a byte arrived (at first: the start of the request).
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
    curl_off_t received = 0;
    bool stalled = false;
    // The minimum rate is measured over consecutive windows, each from its start.
    std::chrono::steady_clock::time_point window_start = last_progress;
    curl_off_t window_received = 0;
    bool too_slow = false;
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

// A header name must be a token and a value must stay on its line: anything else would let
// the text given to us write further headers or a second request.
bool sendable(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    }
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// The first piece decides whether the answer is wanted at all: an error status is never read
// and an announced length over the cap is refused before a byte is kept.
bool accept_answer(Transfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (!successful(status)) {
        transfer.bad_status = true;
        return false;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0) {
        if (static_cast<std::uint64_t>(announced) > transfer.options->max_bytes) {
            transfer.too_long = true;
            return false;
        }
        transfer.total = static_cast<std::uint64_t>(announced);
        // One allocation of the right size: growing by doubling would need up to three times
        // the body for a moment.
        transfer.body.reserve(static_cast<std::size_t>(announced));
    }
    return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!transfer.started) {
        transfer.started = true;
        if (!accept_answer(transfer)) return 0;
    }
    if (length > transfer.options->max_bytes - transfer.body.size()) {
        transfer.too_long = true;
        return 0;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    transfer.body.insert(transfer.body.end(), bytes, bytes + length);
    if (*transfer.on_chunk) {
        try {
            (*transfer.on_chunk)(std::span(bytes, length), transfer.total);
        } catch (const std::exception& error) {
            transfer.handler_failure = error.what();
            return 0;
        } catch (...) {
            transfer.handler_failure = "the download's progress handler failed";
            return 0;
        }
    }
    return length;
}

// libcurl's own low-speed check averages over several seconds, so a burst before a stall
// would hide the stall for that long; here the clock restarts with every byte.
int on_progress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    const auto& options = *transfer.options;
    if (options.min_rate > 0 && now - transfer.window_start >= options.min_rate_window) {
        const double seconds = std::chrono::duration<double>(now - transfer.window_start).count();
        const auto got = static_cast<double>(now_received - transfer.window_received);
        if (got < static_cast<double>(options.min_rate) * seconds) {
            transfer.too_slow = true;
            return 1;
        }
        transfer.window_start = now;
        transfer.window_received = now_received;
    }
    if (now_received != transfer.received) {
        transfer.received = now_received;
        transfer.last_progress = now;
        return 0;
    }
    const auto limit = std::max(transfer.options->stall_timeout, std::chrono::seconds(1));
    if (now - transfer.last_progress >= limit) {
        transfer.stalled = true;
        return 1;
    }
    return 0;
}

Result<detail::HeaderList> header_list(const DownloadOptions& options) {
    detail::HeaderList list;
    const auto append = [&list](const std::string& line) {
        curl_slist* longer = curl_slist_append(list.get(), line.c_str());
        if (!longer) return false;
        (void)list.release();
        list.reset(longer);
        return true;
    };
    bool agent_given = false;
    for (const auto& [name, value] : options.headers) {
        if (!sendable(name, value)) {
            return fail("the request header \"" + name + "\" cannot be sent as it is");
        }
        agent_given = agent_given || equal_ignoring_case(name, "user-agent");
        // "Name;" is libcurl's way of sending a header with an empty value.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) {
            return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
    }
    if (!agent_given && !append("user-agent: brindlecove-update")) {
        return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    return list;
}

}  // namespace

Result<std::vector<std::uint8_t>> download(const std::string& url, const DownloadOptions& options,
                                           const BodyChunkHandler& on_chunk) {
    auto headers = header_list(options);
    if (!headers) return fail(headers.error());

    auto curl = detail::new_easy();
    if (!curl) return fail(curl.error());

    Transfer transfer;
    transfer.curl = curl->get();
    transfer.options = &options;
    transfer.on_chunk = &on_chunk;
    char error_text[CURL_ERROR_SIZE] = "";
    // A limit of zero would mean no limit at all to libcurl.
    const long stall_seconds = std::max<long>(1, options.stall_timeout.count());

    CURL* handle = curl->get();
    detail::set_web_get(handle, url, headers->get(), error_text);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, stall_seconds);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kBufferBytes);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

    if (transfer.handler_failure) return fail(*transfer.handler_failure);
    if (transfer.stalled) {
        std::fprintf(stderr, "http: %s: nothing arrived for %ld s\n", url.c_str(), stall_seconds);
        return fail("the server stopped answering");
    }
    if (transfer.too_slow) {
        std::fprintf(stderr, "http: %s: less than %llu bytes a second over %lld ms\n", url.c_str(),
                     static_cast<unsigned long long>(options.min_rate),
                     static_cast<long long>(options.min_rate_window.count()));
        return fail("the download was too slow");
    }
    if (transfer.too_long) {
        return fail("the server sent more than " + std::to_string(options.max_bytes) + " bytes");
    }
    if (transfer.bad_status || (code == CURLE_OK && !successful(status))) {
        return fail("the server answered " + std::to_string(status));
    }
    if (code != CURLE_OK) return fail(detail::reported_failure(url, code, error_text));
    return std::move(transfer.body);
}

}  // namespace bc::http
