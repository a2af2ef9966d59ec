#pragma once
// Base64 of bytes, without padding.

#include <string>
#include <string_view>

namespace qfh {

// The bytes in base64, the standard alphabet or (url) the URL one, without "=" padding.
std::string base64_encode(std::string_view bytes, bool url);

}  // namespace qfh
