#pragma once
// Small HTTP GET for texts such as release lists and their signatures: the streaming download
// of http_download.h with a limit on the whole request.
//
// Each call makes its own client, so calls share nothing and may run on any thread at once.
// The call blocks its thread until the answer is complete or has failed.
#include <chrono>
#include <cstddef>
#include <string>

#include "support/result.h"

namespace bc::http {

struct FetchOptions {
    std::chrono::seconds timeout{20};  // for the whole request, redirects included
    std::size_t max_bytes = 1 << 20;   // a longer body is refused
};

// The body of a 2xx answer, byte for byte. Redirects are followed (up to five, http and https
// only). Failures: "{address} answered {status}" for any other status, "{address} sent more
// than {max_bytes} bytes" for a body over the cap, otherwise a short plain cause ("the server
// stopped answering"), with libcurl's own description on standard error.
Result<std::string> fetch_text(const std::string& url, const FetchOptions& options = {});

}  // namespace bc::http
