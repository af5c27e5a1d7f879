/*
 * Tests PageSet on the pages the build embeds and on small sets built here. OwnPages
 * Brotli-compresses each file, builds a perfect hash over the paths and fills embedded::PageTables
 * the way PageSet expects them. The tests then read through get, for_each, serve, script_hashes
 * and content_security_policy. Embedded contents are compared with the pages folder on disk as
 * listed by source_paths. Hashes are compared with csp_sha256, which computes them without the
 * generator.
 */
#include "context/page_set.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "context/app_context.h"
#include "context/page_hash.h"
#include "support/test_files.h"
#include "test_support.h"

namespace bc::ctx {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using testing::csp_sha256;
using testing::pages_dir;

using Files = std::vector<std::pair<std::string, std::string>>;

// A page set of our own, built the way the generator builds one.
class OwnPages {
  public:
    // All strings are stored in the member vectors before any view or Asset entry is taken,
    // because later push_backs could move the strings those views point at.
    explicit OwnPages(Files files) {
        for (auto& [path, bytes] : files) {
            // The buffer is the encoder's worst-case size plus 16 bytes of slack. size goes in as
            // the capacity and comes back as the written length, which the resize then keeps.
            std::string stored(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
            std::size_t size = stored.size();
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                  reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                  reinterpret_cast<uint8_t*>(stored.data()));
            stored.resize(size);
            m_paths.push_back(path);
            m_stored.push_back(stored);
            // The uncompressed length is recorded beside the data. get rejects an asset whose
            // decoded bytes disagree with it, as the damaged-set test shows.
            m_sizes.push_back(bytes.size());
        }
        std::vector<std::string_view> keys(m_paths.begin(), m_paths.end());
        for (std::size_t i = 0; i < m_paths.size(); ++i)
            m_assets.push_back({m_paths[i], m_stored[i], m_sizes[i]});
        // Slot values are positions in m_assets, so keys must be in the same order as the assets.
        PerfectHash hash = build_perfect_hash(keys);
        // The tables refer to these members rather than copying them: edits made through assets()
        // show up in the next set().
        m_slots = hash.slots;
        m_tables.assets = m_assets;
        m_tables.slots = m_slots;
        m_tables.seed = hash.seed;
    }
    // Builds a fresh PageSet from the current tables on each call, so it must not outlive this
    // object.
    PageSet set() const { return PageSet(m_tables); }
    std::vector<embedded::Asset>& assets() { return m_assets; }

  private:
    std::vector<std::string> m_paths, m_stored;
    std::vector<std::size_t> m_sizes;
    std::vector<embedded::Asset> m_assets;
    std::vector<std::int32_t> m_slots;
    embedded::PageTables m_tables;
};

// Every file of the pages folder that the build embeds.
std::set<std::string> source_paths() {
    // Paths are made relative to the pages folder, with forward slashes and a leading slash, to
    // match the embedded keys. Any file whose name contains LICENSE is skipped, since the set must
    // equal the embedded paths exactly.
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(pages_dir()))
        if (entry.is_regular_file() &&
            entry.path().filename().string().find("LICENSE") == std::string::npos)
            paths.insert("/" + entry.path().lexically_relative(pages_dir()).generic_string());
    return paths;
}

// The inline module script, found here without the generator's parser.
std::string inline_script_of(const std::string& html) {
    // Looks only for the exact double-quoted start tag and the next end tag. Any other spelling
    // gives an empty string, which the caller treats as a failure.
    const std::string start = "<script type=\"module\">";
    const auto begin = html.find(start);
    const auto end = html.find("</script>", begin);
    if (begin == std::string::npos || end == std::string::npos) return {};
    return html.substr(begin + start.size(), end - begin - start.size());
}

TEST(EmbeddedPagesTest, EveryPageFileIsEmbeddedWithItsBytes) {
    const PageSet pages = embedded_pages();
    std::set<std::string> embedded;
    // Every stored blob must be non-empty. The collected paths must then equal the files on disk,
    // so a missing or extra embed fails.
    pages.for_each([&](std::string_view path, std::string_view stored) {
        embedded.insert(std::string(path));
        EXPECT_FALSE(stored.empty()) << path;
    });
    EXPECT_EQ(embedded, source_paths());
    EXPECT_TRUE(embedded.count("/index.html"));
    for (const auto& path : embedded) {
        // get returns the decompressed bytes, which must match the file byte for byte.
        auto bytes = pages.get(path);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(*bytes, read_all(pages_dir() / path.substr(1))) << path;
    }
}

TEST(EmbeddedPagesTest, PerfectHashFindsEveryPathAndNothingElse) {
    const PageSet pages = embedded_pages();
    const embedded::PageTables& tables = embedded::page_tables();
    // Counts how many slots point at each asset. A perfect hash gives each asset exactly one slot,
    // negative entries are empty, and at() turns an out-of-range slot value into an exception.
    std::vector<int> hits(tables.assets.size());
    for (std::int32_t slot : tables.slots)
        if (slot >= 0) ++hits.at(static_cast<std::size_t>(slot));
    EXPECT_EQ(hits, std::vector<int>(tables.assets.size(), 1));
    EXPECT_GE(tables.slots.size(), 2 * tables.assets.size());

    for (const auto& path : source_paths()) {
        EXPECT_TRUE(pages.get(path)) << path;
        // Near misses of each real path: no leading slash, a trailing slash, one character more or
        // less, a doubled leading slash, and a case change. None may be found, so landing on a
        // filled slot is not enough and the whole key must match.
        for (const std::string& near :
             {path.substr(1), path + "/", path + "x", path.substr(0, path.size() - 1), "/" + path,
              std::string("/APP.JS")})
            EXPECT_FALSE(pages.get(near)) << near;
    }
    EXPECT_FALSE(pages.get(""));
    EXPECT_FALSE(pages.get("/"));
    EXPECT_FALSE(pages.get("/icons.LICENSE.txt"));
}

TEST(EmbeddedPagesTest, ScriptHashesMatchTheInlineScripts) {
    const PageSet pages = embedded_pages();
    // app.js is hashed whole, and its hash is the shared one that every HTML page also carries.
    const std::string shared = csp_sha256(read_all(pages_dir() / "app.js"));
    // 53 characters: 8 for 'sha256-, 44 of Base64 for a 32-byte digest, and the closing quote.
    ASSERT_EQ(shared.size(), 53u);
    EXPECT_EQ(pages.script_hashes("/app.js"), std::vector<std::string>{shared});

    int html_pages = 0;
    for (const auto& path : source_paths()) {
        if (!path.ends_with(".html")) continue;
        ++html_pages;
        const std::string script = inline_script_of(read_all(pages_dir() / path.substr(1)));
        ASSERT_FALSE(script.empty()) << path;
        const auto hashes = pages.script_hashes(path);
        // Each HTML page carries two hashes in this order: its own inline script first, then the
        // shared one.
        ASSERT_EQ(hashes.size(), 2u) << path;
        EXPECT_EQ(hashes[0], csp_sha256(script)) << path;
        EXPECT_EQ(hashes[1], shared);
        for (const auto& hash : hashes) {
            EXPECT_EQ(hash.size(), 53u);
            EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
        }
    }
    EXPECT_GE(html_pages, 1);
}

TEST(EmbeddedPagesTest, PolicyOfAPageCarriesItsHashes) {
    const PageSet pages = embedded_pages();
    const std::string base =
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src "
        "'self'; "
        "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; "
        "frame-ancestors 'none'";
    const auto hashes = pages.script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 2u);
    // Only script-src changes: the page's two hashes follow its 'self' in the order script_hashes
    // gives them, and every other directive stays as written.
    const std::string expected =
        "default-src 'self'; script-src 'self' " + hashes[0] + " " + hashes[1] +
        "; style-src 'self'; img-src 'self' data:; font-src 'self'; "
        "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; "
        "frame-ancestors 'none'";
    EXPECT_EQ(pages.content_security_policy(base, "/index.html"), expected);
}

TEST(PageSetTest, PolicyEditsOnlyTheScriptDirective) {
    const std::string_view shared[] = {"'sha256-S'"};
    const embedded::PageScriptHash page[] = {{"/a.html", "'sha256-A'"}};
    // Tables with no assets or slots and seed 0, holding one shared hash and one hash for /a.html,
    // are enough to exercise policy edits.
    embedded::PageTables tables{{}, {}, 0, shared, page};
    const PageSet pages(tables);
    // Directive names match without regard to case and surrounding spaces are kept. Without a
    // script-src, one is appended that copies default-src's sources when there is one. A base
    // ending in ';' gets no second one, and an empty base gives the directive alone.
    const std::pair<const char*, const char*> cases[] = {
        {"script-src 'self'", "script-src 'self' 'sha256-A' 'sha256-S'"},
        {"default-src 'self';  Script-Src  'self' ;img-src data:",
         "default-src 'self';  Script-Src  'self' 'sha256-A' 'sha256-S' ;img-src data:"},
        {"default-src 'self' data:; img-src data:",
         "default-src 'self' data:; img-src data:; script-src 'self' data: 'sha256-A' 'sha256-S'"},
        {"img-src data:;", "img-src data:; script-src 'sha256-A' 'sha256-S'"},
        {"", "script-src 'sha256-A' 'sha256-S'"},
    };
    for (const auto& [base, expected] : cases)
        EXPECT_EQ(pages.content_security_policy(base, "/a.html"), expected) << base;
    // A path without page hashes still gets the shared one.
    EXPECT_EQ(pages.content_security_policy("script-src 'self'", "/b.html"),
              "script-src 'self' 'sha256-S'");
    // A default-constructed PageSet has no hashes, so the policy comes back unchanged.
    EXPECT_EQ(PageSet().content_security_policy("script-src 'self'", "/a.html"),
              "script-src 'self'");
}

TEST(PageSetTest, ServingRules) {
    OwnPages own(Files{{"/index.html", "splash"},
                       {"/setup.html", "setup"},
                       {"/docs/index.html", "docs"},
                       {"/docs", "docs file"},
                       {"/app.js", "js"},
                       {"/app.css", "css"},
                       {"/icons.svg", "svg"},
                       {"/fonts/a.woff2", "font"},
                       {"/logo.png", "png"},
                       {"/data.json", "{}"},
                       {"/blob.bin", "bin"},
                       {"/noext", "none"}});
    const PageSet pages = own.set();
    struct Case {
        const char* request;
        const char* path;
        const char* body;
        const char* type;
    };
    // Unknown requests, traversal attempts included, fall back to /index.html. A leading slash is
    // optional and a trailing slash is ignored. An extensionless request finds a file of that
    // exact name before trying the .html name, which is why /docs serves the file /docs. Unknown
    // or missing extensions give application/octet-stream.
    const Case cases[] = {
        {"", "/index.html", "splash", "text/html; charset=utf-8"},
        {"/", "/index.html", "splash", "text/html; charset=utf-8"},
        {"/nothing/here", "/index.html", "splash", "text/html; charset=utf-8"},
        {"/../../etc/passwd", "/index.html", "splash", "text/html; charset=utf-8"},
        {"/setup", "/setup.html", "setup", "text/html; charset=utf-8"},
        {"/setup/", "/setup.html", "setup", "text/html; charset=utf-8"},
        {"setup.html", "/setup.html", "setup", "text/html; charset=utf-8"},
        {"/docs", "/docs", "docs file", "application/octet-stream"},
        {"/docs/", "/docs", "docs file", "application/octet-stream"},
        {"/docs/index", "/docs/index.html", "docs", "text/html; charset=utf-8"},
        {"/app.js", "/app.js", "js", "text/javascript; charset=utf-8"},
        {"/app.css", "/app.css", "css", "text/css; charset=utf-8"},
        {"/icons.svg", "/icons.svg", "svg", "image/svg+xml"},
        {"/fonts/a.woff2", "/fonts/a.woff2", "font", "font/woff2"},
        {"/logo.png", "/logo.png", "png", "image/png"},
        {"/data.json", "/data.json", "{}", "application/json"},
        {"/blob.bin", "/blob.bin", "bin", "application/octet-stream"},
        {"/noext", "/noext", "none", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        const PageSet::Served served = pages.serve(c.request);
        EXPECT_EQ(served.path, c.path) << c.request;
        EXPECT_EQ(served.body, c.body) << c.request;
        EXPECT_EQ(served.content_type, c.type) << c.request;
        // html is true exactly when the type is text/html.
        EXPECT_EQ(served.html, std::string_view(c.type).starts_with("text/html")) << c.request;
    }
}

TEST(PageSetTest, DirectoryIndexIsTriedAfterHtml) {
    OwnPages own(Files{{"/index.html", "splash"},
                       {"/guide.html", "flat"},
                       {"/guide/index.html", "folder"},
                       {"/help/index.html", "help"}});
    const PageSet pages = own.set();
    // For an extensionless name, name.html is tried before name/index.html. help has only the
    // latter, so it still resolves with or without a trailing slash.
    EXPECT_EQ(pages.serve("/guide").body, "flat");
    EXPECT_EQ(pages.serve("/help").body, "help");
    EXPECT_EQ(pages.serve("/help/").body, "help");
}

TEST(PageSetTest, EmptyOrDamagedSetsServeNothingHarmful) {
    const PageSet empty;
    EXPECT_FALSE(empty.get("/index.html"));
    // Even with no assets, serve answers with the /index.html fallback, an empty body and html
    // set.
    const auto served = empty.serve("/");
    EXPECT_EQ(served.path, "/index.html");
    EXPECT_TRUE(served.body.empty());
    EXPECT_TRUE(served.html);

    OwnPages own(Files{{"/index.html", "splash page"}});
    own.assets()[0].size = 5;  // recorded size no longer fits the data
    // "splash page" decodes to 11 bytes but 5 are recorded, so get refuses it.
    EXPECT_FALSE(own.set().get("/index.html"));
    // Restores the true length so that the next refusal comes only from the truncated data.
    own.assets()[0].size = 11;
    own.assets()[0].stored = own.assets()[0].stored.substr(0, 3);  // truncated data
    EXPECT_FALSE(own.set().get("/index.html"));
}

TEST(PerfectHashTest, ManyKeysGetSlotsOfTheirOwn) {
    // For each key count the table must be a power of two at least twice the count. Each key's
    // hash must lead to its own index, and exactly count slots may be filled.
    for (std::size_t count : {1u, 2u, 11u, 64u, 300u}) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i)
            names.push_back("/page-" + std::to_string(i) + ".html");
        std::vector<std::string_view> keys(names.begin(), names.end());
        const PerfectHash hash = build_perfect_hash(keys);
        ASSERT_GE(hash.slots.size(), 2 * count);
        // x & (x - 1) clears the lowest set bit, so it is zero for powers of two: 64 & 63 is 0,
        // while 96 & 95 is 64.
        ASSERT_EQ(hash.slots.size() & (hash.slots.size() - 1), 0u);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(hash.slots[page_slot(page_path_hash(hash.seed, keys[i]), hash.slots.size())],
                      static_cast<std::int32_t>(i));
        EXPECT_EQ(
            std::count_if(hash.slots.begin(), hash.slots.end(), [](auto s) { return s >= 0; }),
            static_cast<long>(count));
    }
    // No keys give an empty slot table.
    EXPECT_TRUE(build_perfect_hash({}).slots.empty());
}

}  // namespace
}  // namespace bc::ctx
