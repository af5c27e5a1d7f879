/*
 * Scans an HTML page for `<script` start tags outside HTML comments, reads each tag's attributes,
 * and takes everything up to the next `</script` (any case) as the element's text. Scripts without
 * a src attribute count as inline, and the text of a module one is kept with its line breaks
 * normalised. The count and the kept text then decide between returning that text and failing with
 * a sentence. The helpers are stateless; inline_module_script drives them in one left-to-right
 * pass.
 */
#include "context/inline_script.h"

#include <cctype>
#include <optional>

#include "support/ascii.h"

namespace bc::ctx {

namespace {

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Only the text is lowered, so `prefix` must already be lowercase, as every caller passes it. The
// guard also keeps an `at` past the end from underflowing the subtraction.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (at > text.size() || text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[at + i]) != prefix[i]) return false;
    return true;
}

// Returns the first match at or after `from`. The loop test is written as an addition, so a needle
// longer than the rest of the text never underflows.
std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view needle) {
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
        if (starts_with_nocase(text, i, needle)) return i;
    return std::string_view::npos;
}

// `type` holds the first type attribute's value; `end` is where the caller starts looking for the
// end tag.
struct ScriptTag {
    bool has_src = false;
    std::optional<std::string> type;
    std::size_t end = 0;  // just past the closing '>'
};

// Reads the attributes of a start tag whose name ends at `at`.
std::optional<ScriptTag> read_script_tag(std::string_view html, std::size_t at) {
    ScriptTag tag;
    std::size_t i = at;
    // Each pass reads one attribute; whitespace and "/" are skipped as separators. The tag fails
    // with nullopt when the input ends before ">" or when a quoted value never closes.
    while (i < html.size()) {
        while (i < html.size() && (is_ascii_whitespace(html[i]) || html[i] == '/')) ++i;
        if (i >= html.size()) break;
        if (html[i] == '>') {
            tag.end = i + 1;
            return tag;
        }
        // The name is lowered so that SRC and Src match. A ">" inside a quoted value does not end
        // the tag, because quoted values are skipped whole.
        std::string name;
        while (i < html.size() && !is_ascii_whitespace(html[i]) && html[i] != '=' &&
               html[i] != '>' && html[i] != '/')
            name += lower(html[i++]);
        while (i < html.size() && is_ascii_whitespace(html[i])) ++i;
        std::string value;
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && is_ascii_whitespace(html[i])) ++i;
            // With `type='module'` the value is "module" and `i` moves just past the closing
            // quote.
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const char quote = html[i++];
                const std::size_t close = html.find(quote, i);
                if (close == std::string_view::npos) return std::nullopt;
                value.assign(html.substr(i, close - i));
                i = close + 1;
            } else {
                // An unquoted value stops at whitespace or ">", so `type=module>` gives "module".
                while (i < html.size() && !is_ascii_whitespace(html[i]) && html[i] != '>')
                    value += html[i++];
            }
        }
        if (name == "src") tag.has_src = true;
        // Only the first type attribute is kept. A bare `type` with no "=" stores an empty value,
        // which is not a module.
        if (name == "type" && !tag.type) tag.type = value;
    }
    return std::nullopt;
}

// Surrounding whitespace is trimmed and the name compared without case: " Module " passes, while
// "module2" fails the length check.
bool is_module_type(const std::optional<std::string>& type) {
    if (!type) return false;
    std::string_view t = *type;
    while (!t.empty() && is_ascii_whitespace(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_ascii_whitespace(t.back())) t.remove_suffix(1);
    if (t.size() != 6) return false;
    return starts_with_nocase(t, 0, "module");
}

// "a\r\nb\rc" becomes "a\nb\nc": a CR always becomes LF, and a following LF is skipped so that CR
// LF yields one LF.
std::string normalise_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

Result<std::string> inline_module_script(std::string_view html) {
    std::size_t inline_count = 0;
    std::optional<std::string> module_text;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        // A `<script>` inside a comment is never counted. An unclosed comment ends the scan.
        if (html.compare(i, 4, "<!--") == 0) {
            const std::size_t close = html.find("-->", i + 4);
            if (close == std::string_view::npos) break;
            i = close + 3;
            continue;
        }
        // The name must end right after "<script", so `<scripts>` and `<script-x>` are passed
        // over, and so is "<script" at the very end of the input.
        const bool script_start =
            starts_with_nocase(html, i, "<script") && i + 7 < html.size() &&
            (is_ascii_whitespace(html[i + 7]) || html[i + 7] == '>' || html[i + 7] == '/');
        if (!script_start) {
            ++i;
            continue;
        }
        auto tag = read_script_tag(html, i + 7);
        if (!tag) return fail("A <script> start tag is not closed with \">\".");
        // Whatever lies before the first "</script" is the content, even when it sits inside a
        // string of the script.
        const std::size_t close = find_nocase(html, tag->end, "</script");
        if (close == std::string_view::npos)
            return fail("A <script> element has no </script> end tag.");
        // When there are several inline modules, only the last text is kept, but the count check
        // fails the page anyway.
        if (!tag->has_src) {
            ++inline_count;
            if (is_module_type(tag->type))
                module_text = normalise_newlines(html.substr(tag->end, close - tag->end));
        }
        // If the end tag has no ">", the scan stops there; the script has already been counted.
        const std::size_t end = html.find('>', close);
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    if (inline_count == 0)
        return fail(
            "The page has no inline script; it needs exactly one inline <script type=\"module\">.");
    if (inline_count > 1)
        return fail("The page has " + std::to_string(inline_count) +
                    " inline scripts; it needs exactly one inline <script type=\"module\">.");
    if (!module_text)
        return fail("The page's inline script is not a module; it needs type=\"module\".");
    return *module_text;
}

}  // namespace bc::ctx
