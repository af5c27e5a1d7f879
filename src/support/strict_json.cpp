#include "support/strict_json.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bc::json {
namespace {

// Builds the value as nlohmann's SAX parser reports it, keeping one set of
// seen keys per open object so that a repeated key stops the parse.
template <class J>
class StrictBuilder {
  public:
    // With `repeats` given, a repeated key does not stop the parse: the last value stands and
    // the top-level key under which the repeat stands (or the repeated top-level key itself)
    // goes into the set.
    explicit StrictBuilder(std::set<std::string>* repeats = nullptr) : m_repeats(repeats) {}

    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    bool null() { return put(J(nullptr)) != nullptr; }
    bool boolean(bool value) { return put(J(value)) != nullptr; }
    bool number_integer(number_integer_t value) { return put(J(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return put(J(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t&) { return put(J(value)) != nullptr; }
    bool string(string_t& value) { return put(J(std::move(value))) != nullptr; }
    bool binary(binary_t&) {
        // JSON text has no binary values; the parser never reports one.
        m_error = "the JSON text holds a binary value";
        return false;
    }

    bool start_object(std::size_t) {
        if (!open(J::object())) return false;
        m_keys.emplace_back();
        return true;
    }
    bool key(string_t& key) {
        if (m_stack.size() == 1) m_top_key = key;
        if (!m_keys.back().insert(key).second) {
            if (!m_repeats) {
                m_error = "the key \"" + key + "\" appears twice in one object";
                return false;
            }
            m_repeats->insert(m_top_key);
        }
        m_pending_key = std::move(key);
        return true;
    }
    bool end_object() {
        m_keys.pop_back();
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_array() {
        m_stack.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
        m_error = error.what();
        return false;
    }

    J take_root() { return std::move(m_root); }
    const std::string& error() const { return m_error; }

  private:
    // Places a value where the parser is: the root, the next element of the
    // open array, or the member named by the last key of the open object.
    J* put(J value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        J& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        J& slot = parent[m_pending_key];
        slot = std::move(value);
        return &slot;
    }

    // Containers only gain members while they are the innermost open one, so
    // the pointers held for the outer ones stay valid.
    bool open(J container) {
        if (m_stack.size() >= kMaxJsonDepth) {
            m_error =
                "the JSON text nests more than " + std::to_string(kMaxJsonDepth) + " levels deep";
            return false;
        }
        m_stack.push_back(put(std::move(container)));
        return true;
    }

    J m_root;
    std::vector<J*> m_stack;
    std::vector<std::set<std::string>> m_keys;
    std::string m_pending_key;
    std::string m_top_key;
    std::set<std::string>* m_repeats;
    std::string m_error;
};

template <class J>
Result<J> parse_with(std::string_view text, std::set<std::string>* repeats = nullptr) {
    // nlohmann/json skips a UTF-8 byte-order mark; no JSON text starts with
    // this byte otherwise.
    if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) {
        return fail("the JSON text starts with a byte-order mark");
    }
    // nlohmann/json takes a NUL byte for the end of the input, which would let
    // anything after it through; no JSON text holds a raw NUL.
    if (text.find('\0') != std::string_view::npos) {
        return fail("the JSON text holds a NUL byte");
    }
    StrictBuilder<J> builder(repeats);
    bool ok = false;
    try {
        ok = J::sax_parse(text.data(), text.data() + text.size(), &builder,
                          nlohmann::json::input_format_t::json, /*strict=*/true,
                          /*ignore_comments=*/false);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    if (!ok) {
        return fail(builder.error().empty() ? "the JSON text is malformed" : builder.error());
    }
    return builder.take_root();
}

template <class J>
Result<J> parse_plain(std::string_view text, std::size_t max_depth) {
    if (!nesting_within(text, max_depth)) {
        return fail("the JSON text nests more than " + std::to_string(max_depth) + " levels deep");
    }
    J value = J::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("the JSON text is malformed");
    return value;
}

}  // namespace

bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

Result<nlohmann::json> parse_bounded(std::string_view text, std::size_t max_depth) {
    return parse_plain<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> parse_bounded_ordered(std::string_view text, std::size_t max_depth) {
    return parse_plain<nlohmann::ordered_json>(text, max_depth);
}

Result<nlohmann::json> parse_strict(std::string_view text) {
    return parse_with<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
    return parse_with<nlohmann::ordered_json>(text);
}

Result<nlohmann::json> parse_strict_noting_repeats(std::string_view text,
                                                   std::set<std::string>& repeated) {
    repeated.clear();
    return parse_with<nlohmann::json>(text, &repeated);
}

bool get_unsigned(const nlohmann::json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    // Signed integers that are not negative: values built in code, and "-0",
    // which the parser reads as the signed integer 0.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return true;
    }
    return false;
}

}  // namespace bc::json
