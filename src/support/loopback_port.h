#pragma once
// Loopback ports for a local server. Safe on any thread.
#include <cstdint>

#include "support/result.h"

namespace bc::proc {

// True when a TCP listener can bind 127.0.0.1 at `port` right now (it is
// closed again at once). Port 0 is never free: it names no port to serve on.
bool port_free(std::uint16_t port);
// A port the system hands out for 127.0.0.1, free at the moment of asking.
Result<std::uint16_t> free_port();

}  // namespace bc::proc
