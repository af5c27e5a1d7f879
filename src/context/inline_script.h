#pragma once
// Finds the one inline module script of a local page, whose hash goes into
// the page's content security policy. Used by the build-time generator (and
// compiled into the context library so it can be tested there).
#include <string>
#include <string_view>

#include "support/result.h"

namespace bc::ctx {

// The text between the start tag and the end tag of the page's only inline
// script, which must be a module script (type="module"). Line breaks are
// normalised the way an HTML parser does before a browser hashes the text
// (CR LF and lone CR become LF). Scripts with a src attribute are not inline
// and are not counted; HTML comments are skipped. A page with no inline
// script, more than one, or one that is not a module fails with a sentence.
Result<std::string> inline_module_script(std::string_view html);

}  // namespace bc::ctx
