#pragma once
// A JSON reader for files and documents whose meaning must not depend on the
// reader's leniency: a key repeated in any object is refused (nlohmann/json
// would silently keep the last one), only space, tab, line feed and carriage
// return may stand around the top-level value (no byte-order mark, no
// comments), and integers keep their exact value (unsigned 64-bit when they
// are not negative and fit, signed 64-bit otherwise; larger ones become
// floating point, so a reader that wants an integer refuses them).
//
// Nesting deeper than kMaxJsonDepth levels is refused, so that printing,
// copying or comparing a value that was read can never exhaust the stack.
// Safe on any thread.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "support/result.h"

namespace bc::json {

inline constexpr std::size_t kMaxJsonDepth = 512;

// True when no array or object in the text (strings skipped) opens more than
// `limit` levels deep. A scan of the bytes, made before anything is built: a
// text that is not JSON may pass, a JSON text that passes nests no deeper.
bool nesting_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The reader for JSON that comes from outside the program (page calls,
// second starts, settings files, the service's output and reports, release
// documents): the library's ordinary reading (a repeated key keeps its last
// value), refused when the text nests deeper than `max_depth` or is not JSON.
Result<nlohmann::json> parse_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
Result<nlohmann::ordered_json> parse_bounded_ordered(std::string_view text,
                                                     std::size_t max_depth = kMaxJsonDepth);

// Members of objects in ascending byte order of their keys.
Result<nlohmann::json> parse_strict(std::string_view text);
// Members of objects in the order in which they stand in the text.
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// As parse_strict, but a repeated key does not refuse the text: the last value given for it
// stands, and `repeated` receives every top-level key that was given twice or whose value
// repeats a key anywhere inside it. For files whose reader is strict only about its own keys.
Result<nlohmann::json> parse_strict_noting_repeats(std::string_view text,
                                                   std::set<std::string>& repeated);

// True when the value is an integer (no fraction, no exponent in the text)
// from 0 to 2^64-1; `out` then receives it.
bool get_unsigned(const nlohmann::json& value, std::uint64_t& out);

}  // namespace bc::json
