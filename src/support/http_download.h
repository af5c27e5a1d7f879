#pragma once
// Streaming HTTP GET for large bodies such as update installers, held in memory.
//
// Each call makes its own client, so calls share nothing and may run on any thread at once.
// The call blocks its thread until the body is complete or the transfer has failed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace bc::http {

struct DownloadOptions {
    // Sent as they are, after our own "user-agent"; a header given here replaces ours.
    std::vector<std::pair<std::string, std::string>> headers;
    // The limit for connecting and for any stretch in which no byte arrives. A slow but
    // steady transfer may take longer in all.
    std::chrono::seconds stall_timeout{20};
    std::size_t max_bytes = std::size_t(512) << 20;
    // A transfer that averages less than min_rate bytes a second over a whole window of
    // min_rate_window fails (0: no lower bound): a trickle would otherwise never end.
    std::uint64_t min_rate = 1024;
    std::chrono::milliseconds min_rate_window{60'000};
};

// Called for every piece of the body as it arrives, with the Content-Length of the answer
// when it announced one.
using BodyChunkHandler =
    std::function<void(std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> total)>;

// The body of a 2xx answer. Redirects are followed (up to five, http and https only).
// Failures are short plain causes, meant to be read by people: "the server answered {status}"
// for any other status (its body is not read), "the server sent more than {max_bytes} bytes" as
// soon as Content-Length or the bytes received pass the cap, "the server stopped answering"
// after a stall, "the download was too slow" under the minimum rate, a sentence naming a header
// that holds a line break or NUL, otherwise the cause libcurl reports in plain words (its own
// description, and the address, go to standard error). An exception thrown by the handler ends
// the transfer with its text.
Result<std::vector<std::uint8_t>> download(const std::string& url, const DownloadOptions& options,
                                           const BodyChunkHandler& on_chunk);

}  // namespace bc::http
