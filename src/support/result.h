#pragma once
// Results that carry a whole sentence when they fail.
#include <string>
#include <tl/expected.hpp>

namespace bc {

template <class T = void>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string message) {
    return tl::unexpected<std::string>(std::move(message));
}

}  // namespace bc
