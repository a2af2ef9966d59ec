#pragma once

#include <expected>
#include <string>

namespace qfh {

// A value, or the short error text the system defines (or an OS/transport message).
template <class T>
using Result = std::expected<T, std::string>;

// Success with nothing to carry, or an error text.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace qfh
