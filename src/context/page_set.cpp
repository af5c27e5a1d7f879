/*
 * Wraps the generated page tables. find hashes a path with the stored seed, reads one slot and
 * confirms the hit by comparing the stored path; get decompresses the found asset with brotli;
 * serve puts the local origin's fallback rules on top of find. Script hashes are copied at
 * construction into a shared list and a per-page map, and content_security_policy merges them into
 * the script-src directive of a base policy. Nothing changes after construction.
 */
#include "context/page_set.h"

#include <brotli/decode.h>

#include <cctype>

#include "context/page_hash.h"
#include "support/ascii.h"

namespace bc::ctx {

// Hashes are grouped by page path, so a page listed more than once gathers all its hashes in table
// order.
PageSet::PageSet(const embedded::PageTables& tables)
    : m_assets(tables.assets), m_slots(tables.slots), m_seed(tables.seed) {
    for (std::string_view hash : tables.shared_hashes) m_shared_hashes.emplace_back(hash);
    for (const auto& page : tables.page_hashes)
        m_page_hashes[std::string(page.path)].emplace_back(page.hash);
}

// A slot leads to at most one asset, so an unknown path that falls into the same slot is rejected
// by the final comparison. The empty check comes first because page_slot with a size of zero would
// use the whole hash as the index.
const embedded::Asset* PageSet::find(std::string_view path) const {
    if (m_slots.empty()) return nullptr;
    const std::int32_t index = m_slots[page_slot(page_path_hash(m_seed, path), m_slots.size())];
    if (index < 0 || static_cast<std::size_t>(index) >= m_assets.size()) return nullptr;
    const embedded::Asset& asset = m_assets[static_cast<std::size_t>(index)];
    return asset.path == path ? &asset : nullptr;
}

std::optional<std::string> PageSet::get(std::string_view path) const {
    const embedded::Asset* asset = find(path);
    if (!asset) return std::nullopt;
    std::string bytes(asset->size, '\0');
    std::size_t size = bytes.size();
    // The buffer holds exactly the recorded size, so damaged data can never
    // write past it; a size mismatch counts as damage.
    const auto status = BrotliDecoderDecompress(
        asset->stored.size(), reinterpret_cast<const std::uint8_t*>(asset->stored.data()), &size,
        reinterpret_cast<std::uint8_t*>(bytes.data()));
    // Either a decoder failure or a length other than the recorded size gives nothing.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset->size) return std::nullopt;
    return bytes;
}

void PageSet::for_each(
    const std::function<void(std::string_view path, std::string_view stored)>& visit) const {
    for (const auto& asset : m_assets) visit(asset.path, asset.stored);
}

std::vector<std::string> PageSet::script_hashes(std::string_view path) const {
    std::vector<std::string> hashes;
    // With the page hash A for "/index.html" and the shared hash S, "/index.html" gives {A, S} and
    // an unknown path gives {S}.
    if (auto it = m_page_hashes.find(path); it != m_page_hashes.end()) hashes = it->second;
    hashes.insert(hashes.end(), m_shared_hashes.begin(), m_shared_hashes.end());
    return hashes;
}

// Only a dot after the last slash starts an extension, so "/v1.2/app" gets
// application/octet-stream. Extensions compare in lowercase, so "/A.HTML" is HTML.
std::string content_type_for(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    std::string ext;
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        for (char c : path.substr(dot + 1))
            ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "woff2") return "font/woff2";
    if (ext == "png") return "image/png";
    if (ext == "json") return "application/json";
    return "application/octet-stream";
}

// "docs/" becomes "/docs", and then "/docs", "/docs.html", "/docs/index.html" and "/index.html"
// are tried in turn. "/" becomes "" and so "/index.html".
PageSet::Served PageSet::serve(std::string_view request_path) const {
    std::string path(request_path);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
    if (path.empty()) path = "/index.html";

    const embedded::Asset* asset = find(path);
    if (!asset) asset = find(path + ".html");
    if (!asset) asset = find(path + "/index.html");
    if (!asset) asset = find("/index.html");

    Served served;
    // When even "/index.html" is absent, the path still names it and the body stays empty. A
    // failed decompression also gives an empty body, not an error.
    served.path = asset ? std::string(asset->path) : std::string("/index.html");
    if (asset) served.body = get(asset->path).value_or(std::string());
    served.content_type = content_type_for(served.path);
    served.html = served.content_type.starts_with("text/html");
    return served;
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct Directive {
    std::size_t begin = 0;  // first character of the name
    std::size_t end = 0;    // just past its last non-blank character
    std::string_view name;
};

// Splits on ";", trims blanks and takes the first blank-free run as the name. Empty pieces, as in
// "a;;b" or after a trailing ";", are skipped. The `<=` lets the last piece without a ";" be read;
// `stop + 1` then passes the size and ends the loop. The offsets index the base policy.
std::vector<Directive> directives(std::string_view policy) {
    std::vector<Directive> found;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t stop = policy.find(';', start);
        if (stop == std::string_view::npos) stop = policy.size();
        std::size_t b = start, e = stop;
        while (b < e && is_ascii_whitespace(policy[b])) ++b;
        while (e > b && is_ascii_whitespace(policy[e - 1])) --e;
        if (b < e) {
            std::size_t n = b;
            while (n < e && !is_ascii_whitespace(policy[n])) ++n;
            found.push_back({b, e, policy.substr(b, n - b)});
        }
        start = stop + 1;
    }
    return found;
}

}  // namespace

std::string PageSet::content_security_policy(std::string_view base_policy,
                                             std::string_view page_path) const {
    const std::vector<std::string> hashes = script_hashes(page_path);
    std::string policy(base_policy);
    // Without hashes the base policy is returned unchanged.
    if (hashes.empty()) return policy;
    std::string sources;
    for (const auto& hash : hashes) sources += " " + hash;

    const auto found = directives(base_policy);
    // `policy` is still an untouched copy of the base, so the offsets from `directives` fit it.
    // The first script-src wins: "default-src 'self'; script-src 'self'" with hash H becomes "...;
    // script-src 'self' H".
    for (const auto& d : found)
        if (same_name(d.name, "script-src")) return policy.insert(d.end, sources);

    // No script-src: scripts fall back to default-src, so the new directive
    // starts from its sources to keep everything it allowed.
    std::string directive = "script-src";
    // With "default-src 'self'" the new directive is "script-src 'self'", and the result is
    // "default-src 'self'; script-src 'self' H". With no default-src it is the bare "script-src
    // H".
    for (const auto& d : found)
        if (same_name(d.name, "default-src")) {
            directive += std::string(
                base_policy.substr(d.begin + d.name.size(), d.end - d.begin - d.name.size()));
            break;
        }
    // Trailing blanks and semicolons are trimmed so that the join below leaves exactly one "; ".
    while (!policy.empty() && (is_ascii_whitespace(policy.back()) || policy.back() == ';'))
        policy.pop_back();
    return policy + (policy.empty() ? "" : "; ") + directive + sources;
}

PageSet embedded_pages() {
    return PageSet(embedded::page_tables());
}

}  // namespace bc::ctx
