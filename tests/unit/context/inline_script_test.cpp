/*
 * Checks inline_module_script against tables of pages. Each accepted page must yield exactly the
 * text between the one inline script's start tag and its first end tag. Each refused page must
 * yield an error containing a given phrase.
 */
#include "context/inline_script.h"

#include <gtest/gtest.h>

namespace bc::ctx {
namespace {

TEST(InlineScriptTest, FindsTheOneModuleScript) {
    // Each pair is a page and the exact text expected. Tag and attribute names and the module
    // value match without regard to case, and both a CRLF and a lone CR come back as LF.
    const std::pair<const char*, const char*> cases[] = {
        {"<p>x</p><script type=\"module\">\nimport './app.js';\n</script>",
         "\nimport './app.js';\n"},
        {"<SCRIPT TYPE='Module'>a()</SCRIPT >", "a()"},
        {"<script type=module>a()</script>", "a()"},
        {"<script type=\"module\"></script>", ""},
        {"<script type=\"module\">\r\nx\ry\r\n</script>", "\nx\ny\n"},
        // External scripts are not inline; comments are not markup.
        {"<script src=\"app.js\"></script><script type=\"module\">a</script>", "a"},
        {"<!-- <script>old()</script> --><script type=\"module\">a</script>", "a"},
        // The text runs to the first end tag, whatever it holds.
        {"<script type=\"module\">const s = '<b>';</script>", "const s = '<b>';"},
        // Other elements whose names start with "script" are not scripts.
        {"<scripts></scripts><script type=\"module\">a</script>", "a"},
    };
    for (const auto& [html, script] : cases) {
        auto found = inline_module_script(html);
        // ASSERT stops at the first refused page, so the dereference below never reads an error
        // result.
        ASSERT_TRUE(found) << html << ": " << found.error();
        EXPECT_EQ(*found, script) << html;
    }
}

TEST(InlineScriptTest, RefusesPagesWithoutExactlyOneModuleScript) {
    // Each pair is a page and a phrase its error must contain. A plain script beside a module
    // script counts as a second inline script. A page whose only inline script is plain is refused
    // as not a module.
    const std::pair<const char*, const char*> cases[] = {
        {"<p>no script</p>", "no inline script"},
        {"<script src=\"app.js\"></script>", "no inline script"},
        {"<script type=\"module\">a</script><script type=\"module\">b</script>",
         "2 inline scripts"},
        {"<script>a</script><script type=\"module\">b</script>", "2 inline scripts"},
        {"<script>a()</script>", "not a module"},
        {"<script type=\"module\">a()", "no </script> end tag"},
        {"<script type=\"module", "not closed"},
    };
    for (const auto& [html, message] : cases) {
        auto found = inline_module_script(html);
        ASSERT_FALSE(found) << html;
        // Only a substring is compared, so the rest of the error's wording is free.
        EXPECT_NE(found.error().find(message), std::string::npos) << html << ": " << found.error();
    }
}

}  // namespace
}  // namespace bc::ctx
