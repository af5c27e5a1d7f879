#pragma once
// Streaming HTTP GET, held in memory: large bodies such as update installers, and small texts
// such as release lists (fetch_text in http_fetch.h is this with a limit on the whole request).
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
    // A limit on the whole request, redirects included (0: none). Running into it fails with
    // "the server stopped answering", as a stall does.
    std::chrono::milliseconds total_timeout{0};
    // How the status and size failures name the server: "{server} answered 404".
    std::string server = "the server";
};

// Called for every piece of the body as it arrives, with the Content-Length of the answer
// when it announced one.
using BodyChunkHandler =
    std::function<void(std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> total)>;

// Given the body in order, piece by piece, on a thread of its own while the transfer goes on
// (for work as slow as the transfer, such as hashing it). It reads the body where it is kept, so
// it costs no copy and no memory, and the transfer waits for it only when the body has to move
// (no length announced), for one piece at most.
using BodyReader = std::function<void(std::span<const std::uint8_t> piece)>;

// The body of a 2xx answer. Redirects are followed (up to five, http and https only).
// Failures are short plain causes, meant to be read by people: "{server} answered {status}"
// for any other status (its body is not read), "{server} sent more than {max_bytes} bytes" as
// soon as Content-Length or the bytes received pass the cap, "the server stopped answering"
// after a stall, "the download was too slow" under the minimum rate, a sentence naming a header
// that holds a line break or NUL, otherwise the cause libcurl reports in plain words (its own
// description, and the address, go to standard error). An exception thrown by the handler ends
// the transfer with its text. With a body reader, the body is given back only once the reader
// has been given all of it; an exception it throws ends the transfer with its text, and after any
// failure it may not have been given all of the body.
//
// The body is held in one allocation: of the announced length when Content-Length gives one (a
// body that ends short of it fails with "the connection broke off"; bytes past it are not
// read), grown by doubling otherwise. Large bodies ask the kernel for huge pages, so that filling
// them costs few faults.
Result<std::vector<std::uint8_t>> download(const std::string& url, const DownloadOptions& options,
                                           const BodyChunkHandler& on_chunk,
                                           const BodyReader& read_beside = {});

}  // namespace bc::http
