#pragma once
// The embedded page set: every file of the pages folder, brotli-compressed
// when the program is built, found through a perfect hash, decompressed on
// each request. Also the script hashes that let each page's one inline module
// script (and the page kit's script) run under the content security policy.
//
// Constant after construction; every member is safe to call from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded.h"

namespace bc::ctx {

class PageSet {
  public:
    PageSet() = default;  // no pages
    // The tables must outlive the set (the generated ones live for ever).
    explicit PageSet(const embedded::PageTables& tables);

    // "/app.js" -> the file's bytes; nothing when the path is not embedded.
    std::optional<std::string> get(std::string_view path) const;
    // Every path with its stored (compressed) bytes, in table order.
    void for_each(const std::function<void(std::string_view path, std::string_view stored)>&) const;
    // The page's own script hashes followed by the shared ones; a path without
    // page hashes gives the shared ones alone.
    std::vector<std::string> script_hashes(std::string_view path) const;

    struct Served {
        std::string path;  // the embedded file actually served
        std::string body;
        std::string content_type;
        bool html = false;
    };
    // The local origin's serving rules: a trailing "/" is dropped, an empty
    // path means "/index.html"; then the path, the path with ".html", the
    // path with "/index.html", and otherwise "/index.html".
    Served serve(std::string_view request_path) const;

    // The base policy with the page's script hashes and the shared ones added
    // to its script-src directive.
    std::string content_security_policy(std::string_view base_policy,
                                        std::string_view page_path) const;

  private:
    const embedded::Asset* find(std::string_view path) const;

    std::span<const embedded::Asset> m_assets;
    std::span<const std::int32_t> m_slots;
    std::uint32_t m_seed = 0;
    std::vector<std::string> m_shared_hashes;
    std::map<std::string, std::vector<std::string>, std::less<>> m_page_hashes;
};

// The page set generated from the pages folder when the program was built.
PageSet embedded_pages();

// The content type of a path's extension.
std::string content_type_for(std::string_view path);

}  // namespace bc::ctx
