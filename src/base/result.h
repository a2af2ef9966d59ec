#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qfh {

// A value, or the short error text the system defines (or an OS/transport message).
template <class T>
using Result = std::expected<T, std::string>;

// Success with nothing to carry, or an error text. A call whose Status is dropped does
// not compile (-Werror=unused-result): a drop says `(void)` and why.
class [[nodiscard]] Status : public std::expected<void, std::string> {
 public:
  using std::expected<void, std::string>::expected;
  Status() = default;
  Status(std::expected<void, std::string> outcome) : std::expected<void, std::string>(std::move(outcome)) {}
};

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace qfh
