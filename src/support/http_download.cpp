#include "support/http_download.h"

#include <curl/curl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace bc::http {

namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

constexpr long kMaxRedirects = 5;

bool successful(long status) {
    return status >= 200 && status <= 299;
}

// A new handle, after libcurl's global set-up (done once, thread-safe).
Result<Easy> new_easy() {
    static std::once_flag global_init;
    static CURLcode global_result = CURLE_OK;
    std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK) return fail(curl_easy_strerror(global_result));
    Easy curl(curl_easy_init());
    if (!curl) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
    return curl;
}

// GET `url` with `headers`, http and https only, up to five redirects, no signals (other
// threads run transfers too), errors into `error_text`.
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

// libcurl's own description of a failed transfer.
std::string failure_text(CURLcode code, const char* error_text) {
    return error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
}

// A short plain cause for a failed transfer ("the server stopped answering"), for texts that
// people read; libcurl's own description is for the log.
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

// Writes "{url}: {libcurl's description}" to standard error and gives the plain cause.
std::string reported_failure(const std::string& url, CURLcode code, const char* error_text) {
    std::fprintf(stderr, "http: %s: %s\n", url.c_str(), failure_text(code, error_text).c_str());
    std::fflush(stderr);
    return plain_cause(code);
}

// Larger than libcurl's default so that a fast connection needs fewer calls per megabyte.
constexpr long kBufferBytes = 1 << 20;
// Below this a body is not worth asking huge pages for.
constexpr std::size_t kHugePagesFrom = 4 << 20;

// Filling a large body page by page costs one fault for every 4 KiB, which on some machines is
// more than the transfer itself; huge pages make that one for every 2 MiB. Only advice: where
// the kernel has none to give, nothing changes.
void advise_huge_pages(std::vector<std::uint8_t>& body) {
    if (body.capacity() < kHugePagesFrom) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(body.data());
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + body.capacity()) / page * page;
    if (end > first) {
        (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
}

// Room for `more` bytes: doubling (within the cap) when the body outgrows what was reserved.
void make_room(std::vector<std::uint8_t>& body, std::size_t more, std::size_t cap) {
    const std::size_t needed = body.size() + more;
    if (needed <= body.capacity()) return;
    body.reserve(
        std::max(needed, std::min(cap, std::max<std::size_t>(2 * body.capacity(), 64 << 10))));
    advise_huge_pages(body);
}

// The most a body reader is given at once, so that a transfer that must move the body waits
// for little.
constexpr std::size_t kReaderPiece = 1 << 20;

// Runs the body reader beside the transfer. The transfer appends to the body and publishes the
// new size; the reader thread reads the published bytes straight from the body's storage. The
// storage moves only under the lock and while no piece is being read.
class BesideReader {
  public:
    explicit BesideReader(const BodyReader& reader) : m_reader(reader) {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the transfer's thread reads each piece as it arrives.
        }
    }
    ~BesideReader() {
        if (!m_thread.joinable()) return;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    BesideReader(const BesideReader&) = delete;
    BesideReader& operator=(const BesideReader&) = delete;

    // Appends the bytes to the body, making room first, and lets the reader have them.
    void append(std::vector<std::uint8_t>& body, std::span<const std::uint8_t> bytes,
                std::size_t cap) {
        if (!m_thread.joinable()) {
            make_room(body, bytes.size(), cap);
            body.insert(body.end(), bytes.begin(), bytes.end());
            read(bytes);
            return;
        }
        if (body.size() + bytes.size() > body.capacity()) {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_reading; });
            make_room(body, bytes.size(), cap);
            m_base = body.data();
        }
        // Past the published size: the reader does not look there.
        body.insert(body.end(), bytes.begin(), bytes.end());
        {
            std::lock_guard lock(m_mutex);
            m_base = body.data();
            m_published = body.size();
        }
        m_changed.notify_all();
    }

    // The reader's failure so far, if any.
    std::optional<std::string> failure() {
        std::lock_guard lock(m_mutex);
        return m_failure;
    }

    // Waits until the reader has read the whole body; its failure if it had one.
    std::optional<std::string> finish() {
        if (m_thread.joinable()) {
            {
                std::lock_guard lock(m_mutex);
                m_closed = true;
            }
            m_changed.notify_all();
            m_thread.join();
        }
        return m_failure;
    }

  private:
    void read(std::span<const std::uint8_t> piece) {
        if (!m_failure) m_failure = give(piece);
    }

    // Hands a piece to the reader; what it threw, if anything.
    std::optional<std::string> give(std::span<const std::uint8_t> piece) const {
        try {
            m_reader(piece);
        } catch (const std::exception& error) {
            return error.what();
        } catch (...) {
            return "the download's reader failed";
        }
        return std::nullopt;
    }

    void run() {
        std::unique_lock lock(m_mutex);
        std::size_t done = 0;
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopping || m_closed || done < m_published; });
            if (m_stopping || done == m_published) return;  // stopped, or closed and all read
            const std::span piece(m_base + done, std::min(m_published - done, kReaderPiece));
            m_reading = true;
            lock.unlock();
            std::optional<std::string> failure = give(piece);
            lock.lock();
            m_reading = false;
            done += piece.size();
            m_changed.notify_all();
            if (failure) {
                m_failure = std::move(failure);
                return;
            }
        }
    }

    const BodyReader& m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    const std::uint8_t* m_base = nullptr;
    std::size_t m_published = 0;
    bool m_reading = false;
    bool m_closed = false;
    bool m_stopping = false;
    std::optional<std::string> m_failure;
    std::thread m_thread;
};

struct Transfer {
    CURL* curl = nullptr;
    const DownloadOptions* options = nullptr;
    const BodyChunkHandler* on_chunk = nullptr;
    BesideReader* beside = nullptr;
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
        advise_huge_pages(transfer.body);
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
    if (transfer.beside) {
        if ((transfer.handler_failure = transfer.beside->failure())) return 0;
        transfer.beside->append(transfer.body, std::span(bytes, length),
                                transfer.options->max_bytes);
    } else {
        make_room(transfer.body, length, transfer.options->max_bytes);
        transfer.body.insert(transfer.body.end(), bytes, bytes + length);
    }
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

Result<HeaderList> header_list(const DownloadOptions& options) {
    HeaderList list;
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
                                           const BodyChunkHandler& on_chunk,
                                           const BodyReader& read_beside) {
    auto headers = header_list(options);
    if (!headers) return fail(headers.error());

    auto curl = new_easy();
    if (!curl) return fail(curl.error());

    Transfer transfer;
    transfer.curl = curl->get();
    transfer.options = &options;
    transfer.on_chunk = &on_chunk;
    std::optional<BesideReader> beside;
    if (read_beside) transfer.beside = &beside.emplace(read_beside);
    char error_text[CURL_ERROR_SIZE] = "";
    // A limit of zero would mean no limit at all to libcurl.
    const long stall_seconds = std::max<long>(1, options.stall_timeout.count());

    CURL* handle = curl->get();
    set_web_get(handle, url, headers->get(), error_text);
    long connect_ms = stall_seconds * 1000;
    if (options.total_timeout.count() > 0) {
        const long total_ms = static_cast<long>(options.total_timeout.count());
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, total_ms);
        connect_ms = std::min(connect_ms, total_ms);
    }
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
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
        return fail(options.server + " sent more than " + std::to_string(options.max_bytes) +
                    " bytes");
    }
    if (transfer.bad_status || (code == CURLE_OK && !successful(status))) {
        return fail(options.server + " answered " + std::to_string(status));
    }
    if (code != CURLE_OK) return fail(reported_failure(url, code, error_text));
    if (beside) {
        if (auto failure = beside->finish()) return fail(*failure);
    }
    return std::move(transfer.body);
}

}  // namespace bc::http
