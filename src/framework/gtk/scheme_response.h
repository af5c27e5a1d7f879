#pragma once
// Helpers shared by the two URI schemes the web views speak (app: pages and
// ipc: bridge calls).
#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

namespace bc::fw::gtk {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::string ascii_lower(std::string s);

// Answers a scheme request with a byte body, a status and our headers.
void finish(WebKitURISchemeRequest* request, std::string body, const std::string& content_type,
            int status, const HeaderList& headers);

}  // namespace bc::fw::gtk
