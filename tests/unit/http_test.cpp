// The HTTP client's checks before a request: header names and values, and the
// origins it may talk to.
#include "core/http.h"

#include <gtest/gtest.h>

namespace qfh {
namespace {

// The refused values mark both edges of the control range: 0x01, tab and 0x7f fail, while 0x80 and
// 0xff pass. A name is stricter, so the byte 0x80 that a value may hold is refused there.
TEST(HttpHeaderCheck, RefusesControlBytesInValuesAndNonTokenNames) {
  struct Case {
    std::string name;
    // Held as std::string so the case built with length 3 keeps its embedded NUL; a plain literal
    // would stop at "v" and pass.
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"x-a", "plain value", true},
      {"x-a", "", true},
      {"x-a", "caf\xc3\xa9 \x80\xff", true},  // bytes above 0x7f are not control bytes
      {"x-a", "v\r\nx-injected: 1", false},
      {"x-a", "v\n", false},
      {"x-a", "v\r", false},
      {"x-a", std::string("v\0w", 3), false},
      {"x-a", "\x01", false},
      {"x-a", "tab\there", false},
      {"x-a", "del\x7f", false},
      {"", "v", false},
      {"x a", "v", false},
      {"x-a:", "v", false},
      {"x-a;", "v", false},
      {"x-a\r\nx-b", "v", false},
      {"x-\x80", "v", false},
      {"!#$%&'*+-.^_`|~09AZaz", "v", true},
  };
  for (const auto& c : cases) {
    // The case's pair sits beside a well-formed one, so one bad header must fail the whole set.
    const auto got = check_header_values({{"authorization", "Bearer t"}, {c.name, c.value}});
    EXPECT_EQ(got.has_value(), c.ok) << c.name << " / " << c.value;
    if (!got) {
      EXPECT_EQ(got.error(), "header_value_invalid");
    }
  }
  EXPECT_TRUE(check_header_values({}).has_value());
}

TEST(HttpOriginCheck, HttpsAnywhereHttpOnlyToLoopback) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://api.example.test/node/v1/worker/claim", true},
      {"HTTPS://API.EXAMPLE.TEST", true},
      {"http://127.0.0.1:9/node/v1/worker/claim", true},
      {"http://127.255.3.4", true},
      {"http://[::1]:8080/x", true},
      {"http://localhost:8080/x", true},
      {"http://LocalHost/x", true},
      {"http://api.example.test/x", false},
      {"http://0.0.0.0:8080/x", false},
      {"http://128.0.0.1/x", false},
      {"http://10.0.0.1/x", false},
      {"http://[::ffff:127.0.0.1]/x", false},
      {"http://[::2]/x", false},
      {"http://127.0.0.1@api.example.test/x", false},
      {"http://localhost.api.example.test/x", false},
      {"http://127.0.0.1.api.example.test/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"127.0.0.1/x", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    const auto got = check_origin_secure(c.url);
    EXPECT_EQ(got.has_value(), c.ok) << c.url;
    // The error is read only on refusal, and every refusal carries this one code, whether scheme,
    // host or syntax was at fault.
    if (!got) {
      EXPECT_EQ(got.error(), "api_origin_insecure") << c.url;
    }
  }
}

}  // namespace
}  // namespace qfh
