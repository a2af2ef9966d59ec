// The worker-API client's pieces that send nothing: the path deny list, identity
// values, common headers, bodies and the origin.
#include "core/worker_api.h"

#include "base/json_text.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "support/test_env.h"

namespace qfh {
namespace {

// The check looks for denied text inside the lower-cased path and separately for dot segments. The
// two parts cover different stretches of the string, so the cases below test each on its own.
TEST(WorkerApiPaths, DenyListIgnoresLetterCaseAndMatchesAnywhere) {
  struct Case {
    std::string path;
    bool forbidden;
  };
  // Denied text matches as a substring: "/debits/x" is caught by its "/debit", while
  // "/worker/wallet" passes because that entry needs the closing slash. The search covers the
  // query too, as the "via=" row shows. Dot segments count up to "?" or "#", so "claim?next=../x"
  // passes. A segment is judged whole after decoding: "%2e%2e" is "..", but "%2e%2e%2e" is three
  // dots and an ordinary name.
  const std::vector<Case> cases = {
      {"/node/v1/worker/claim", false},
      {"/node/v1/worker/credential/renew", false},  // "/cred", not "/credit"
      {"/node/v1/heartbeat", true},
      {"/NODE/V1/HEARTBEAT", true},
      {"/node/v1/Lease/Next", true},
      {"/node/v1/receipt/probe", true},
      {"/node/v1/framehopper/x", true},
      {"/node/v1/framehopper", false},  // the entry ends in "/"
      {"/node/v1/worker/wallet/balance", true},
      {"/node/v1/worker/WALLET/", true},
      {"/node/v1/worker/wallet", false},
      {"/node/v1/worker//debit", true},
      {"/node/v1/worker/debits/x", true},
      {"/node/v1/worker/x/Credit", true},
      {"https://api.example/node/v1/worker/claim?via=127.0.0.1:19101", true},
      {"http://127.0.0.1:1910/node/v1/worker/claim", false},
      {"", false},
      {"/node/v1/worker/\xff\xfe/debit", true},  // invalid UTF-8 is repaired, not fatal
      // Dot segments, raw or percent-encoded in any letter case, wherever they stand.
      {"/node/v1/worker/../heartbeat", true},
      {"/node/v1/worker/./claim", true},
      {"/node/v1/worker/claim/..", true},
      {"/node/v1/worker/claim/.", true},
      {"/node/v1/worker/%2e%2e/heartbeat", true},
      {"/node/v1/worker/%2E%2E/heartbeat", true},
      {"/node/v1/worker/%2e%2E/heartbeat", true},
      {"/node/v1/worker/.%2E/heartbeat", true},
      {"/node/v1/worker/%2e/claim", true},
      {"/node/v1/worker/%2E", true},
      {"/node/v1/worker//../claim", true},
      {"https://api.example/node/v1/worker/../claim", true},
      {"/node/v1/worker/../heartbeat?x=1", true},
      // Dots that are not a whole segment, and dots after the path, are not.
      {"/node/v1/worker/...", false},
      {"/node/v1/worker/.well-known", false},
      {"/node/v1/worker/a..b", false},
      {"/node/v1/worker/%2e%2e%2e", false},
      {"/node/v1/worker/%2e2e", false},
      {"/node/v1/worker/claim?next=../x", false},
      {"/node/v1/worker/claim#/../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_forbidden_api_path(c.path), c.forbidden) << c.path;
}

// A missing key, a value of another type and an identity that is not an object all give empty
// strings instead of an error. The number 5 is not turned into the text "5". Callers thus get
// three usable strings but have to look for blanks themselves.
TEST(WorkerApiIdentity, TakesTextValuesAndBlanksEverythingElse) {
  struct Case {
    json identity;
    WorkerAuth expected;
  };
  const std::vector<Case> cases = {
      {{{"token", "t1"}, {"worker_id", "w1"}, {"gpu_uuid", "GPU-1"}}, {"t1", "w1", "GPU-1"}},
      {{{"token", "t1"}}, {"t1", "", ""}},
      {{{"token", 5}, {"worker_id", nullptr}, {"gpu_uuid", json::array({"GPU-1"})}}, {"", "", ""}},
      {json::array({"t1"}), {"", "", ""}},
      {json(nullptr), {"", "", ""}},
      {json("token"), {"", "", ""}},
  };
  for (const auto& c : cases) {
    const WorkerAuth got = worker_auth_from_identity(c.identity);
    EXPECT_EQ(got.token, c.expected.token) << c.identity.dump();
    EXPECT_EQ(got.worker_id, c.expected.worker_id) << c.identity.dump();
    EXPECT_EQ(got.gpu_uuid, c.expected.gpu_uuid) << c.identity.dump();
  }
}

// HeaderList is compared as a sequence, so a changed order fails as surely as a changed value. The
// GPU header comes last and is present when the identity holds a non-empty gpu_uuid; an empty one
// counts as absent.
TEST(WorkerApiHeaders, CommonHeadersInTheirFixedOrder) {
  const HeaderList five_of = {
      {"authorization", "Bearer tok"},
      {"x-quibb-worker-id", "w-7"},
      {"x-quibb-worker-implementation", "quibb-framehopper"},
      {"x-quibb-worker-version", "0.1.14"},
      {"x-quibb-renderer", "blender"},
  };
  HeaderList six_of = five_of;
  six_of.emplace_back("x-quibb-gpu-uuid", "GPU-abc");

  EXPECT_EQ(worker_headers({{"token", "tok"}, {"worker_id", "w-7"}}), five_of);
  EXPECT_EQ(worker_headers({{"token", "tok"}, {"worker_id", "w-7"}, {"gpu_uuid", ""}}), five_of);
  EXPECT_EQ(worker_headers({{"token", "tok"}, {"worker_id", "w-7"}, {"gpu_uuid", "GPU-abc"}}), six_of);

  // An identity without usable fields still yields the five common headers, with an empty worker
  // id and "Bearer " followed by nothing. The presence of an authorization header is therefore no
  // sign that a token exists.
  const HeaderList anonymous = worker_headers(json::array());
  ASSERT_EQ(anonymous.size(), 5u);
  EXPECT_EQ(anonymous[0], (std::pair<std::string, std::string>{"authorization", "Bearer "}));
  EXPECT_EQ(anonymous[1], (std::pair<std::string, std::string>{"x-quibb-worker-id", ""}));
}

// Passing a session list drops the worker id and the renderer and puts the session headers after
// the version, still ahead of the GPU header.
TEST(WorkerApiHeaders, SessionHeadersStandInPlaceOfWorkerIdAndRenderer) {
  const json identity = {{"token", "tok"}, {"worker_id", "w-7"}, {"gpu_uuid", "GPU-abc"}};
  const HeaderList session = {{"x-session", "s"}, {"x-challenge", "c"}};
  const HeaderList expected = {{"authorization", "Bearer tok"},
                               {"x-quibb-worker-implementation", "quibb-framehopper"},
                               {"x-quibb-worker-version", "0.1.14"},
                               {"x-session", "s"},
                               {"x-challenge", "c"},
                               {"x-quibb-gpu-uuid", "GPU-abc"}};
  EXPECT_EQ(worker_headers(identity, session), expected);
  // An empty list is not the same as no list. It still selects the session form, so five common
  // headers less two leaves three.
  EXPECT_EQ(worker_headers({{"token", "tok"}}, HeaderList{}).size(), 3u);
}

TEST(WorkerApiRequest, TakesTheSpecAndTheIdentitysHeaders) {
  // The override ends in a slash and the path starts with one; the expected URL has a single slash
  // between them, so the base must lose its own before the two are joined.
  test::ScopedEnv base("QUIBB_API_BASE", "https://api.example.test/");
  const json identity = {{"token", "tok"}, {"worker_id", "w-7"}};
  struct Case {
    WorkerRequestSpec spec;
    HeaderList headers;
  };
  // Fields left out of a row keep the defaults of WorkerRequestSpec. A reply_cap of 0 has to reach
  // the request unchanged and not be replaced by the default cap. The last row shows that
  // session_headers in the spec switches the whole header list to the session form.
  const std::vector<Case> cases = {
      {{}, worker_headers(identity)},
      {{.method = "GET", .timeout_secs = 600, .reply_cap = 0}, worker_headers(identity)},
      {{.timeout_secs = 300,
        .reply_cap = 7,
        .keep_status_over_cap = true,
        .session_headers = HeaderList{{"x-s", "1"}}},
       worker_headers(identity, HeaderList{{"x-s", "1"}})},
  };
  for (const auto& c : cases) {
    const auto request = worker_request(identity, "/node/v1/worker/jobs/abcdefgh/input", c.spec);
    // This is an ASSERT because the lines after it dereference the result.
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->url, "https://api.example.test/node/v1/worker/jobs/abcdefgh/input");
    EXPECT_EQ(request->method, c.spec.method);
    EXPECT_EQ(request->headers, c.headers);
    EXPECT_EQ(request->timeout_secs, c.spec.timeout_secs);
    EXPECT_EQ(request->max_body_bytes, c.spec.reply_cap);
    EXPECT_EQ(request->keep_status_over_cap, c.spec.keep_status_over_cap);
    // A new request carries no body; attaching one is left to the caller. With redirects off, the
    // request and its bearer token go to the URL whose path was checked, not to one named by a
    // reply.
    EXPECT_FALSE(request->body);
    EXPECT_FALSE(request->body_file);
    EXPECT_FALSE(request->follow_redirects);
  }
  const WorkerRequestSpec defaults;
  EXPECT_EQ(defaults.method, "POST");
  EXPECT_EQ(defaults.reply_cap, kMaxJsonReplyBytes);
}

// The deny list runs first, and the error code shows it: "/node/v1/heartbeat" also lies outside
// the worker prefix, yet it reports path_forbidden. A job id can trip the list as well, since
// "/jobs/credit-1234" contains "/credit". The prefix ends in a slash, so "/node/v1/workers/claim"
// does not match it.
TEST(WorkerApiRequest, PathPolicyRefusesBeforeBuilding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/node/v1/worker/wallet/withdraw", "path_forbidden"},  // the deny list before the prefix
      {"/node/v1/worker/jobs/credit-1234/input", "path_forbidden"},
      {"/node/v1/worker/../heartbeat", "path_forbidden"},
      {"/node/v1/heartbeat", "path_forbidden"},
      {"/node/v1/workers/claim", "path_not_allowlisted"},
      {"node/v1/worker/claim", "path_not_allowlisted"},
      {"", "path_not_allowlisted"},
  };
  for (const auto& [path, error] : cases) {
    const auto request = worker_request(json{{"token", "tok"}}, path, {});
    ASSERT_FALSE(request) << path;
    EXPECT_EQ(request.error(), error) << path;
  }
}

TEST(WorkerApiBody, RawLenIsAnObjectWithTheCount) {
  EXPECT_EQ(raw_len_body(0).dump(), R"({"raw_len":0})");
  // 2^40 does not fit in 32 bits, so a count narrowed on the way would show here. The ull suffix
  // is needed because shifting a 32-bit int by 40 is undefined.
  EXPECT_EQ(raw_len_body(1ull << 40).dump(), R"({"raw_len":1099511627776})");
  EXPECT_TRUE(raw_len_body(3)["raw_len"].is_number_unsigned());
}

TEST(WorkerApiOrigin, EnvironmentOverridesTrimmedWithoutTrailingSlashes) {
  const std::string builtin(build::kApiOrigin);
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, builtin},
      {"", builtin},
      {"   ", builtin},
      {"///", builtin},
      {" \t https://api.example.test/ \n", "https://api.example.test"},
      {"https://api.example.test//", "https://api.example.test"},
      {"\u3000https://api.example.test\u00a0", "https://api.example.test"},  // Unicode white space
      {"https://api.example.test/base", "https://api.example.test/base"},
      {"\xff\xfehttps://api.example.test", builtin},  // not valid UTF-8: unset
  };
  for (const auto& c : cases) {
    // Each row sets or clears the variable for one pass of the loop, so api_base_url has to read
    // the environment on every call and not keep an earlier answer.
    test::ScopedEnv env("QUIBB_API_BASE", c.env);
    EXPECT_EQ(api_base_url(), c.expected) << c.env.value_or("<unset>");
  }
}

TEST(WorkerApiBody, ResponseJsonUpToTheDepthLimit) {
  // A depth of 3 gives "[[[]]]", valid JSON whose length is twice its depth. The dump at the limit
  // must have that same length, which shows that no level was cut off.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto at_limit = parse_response_json(nested(kMaxJsonDepth));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->dump().size(), 2 * kMaxJsonDepth);
  EXPECT_FALSE(parse_response_json(nested(kMaxJsonDepth + 1)).has_value());
  // This text stays within the depth limit but is malformed, so it must be refused for its syntax.
  EXPECT_FALSE(parse_response_json(std::string(kMaxJsonDepth, '{')).has_value());

  EXPECT_EQ(parse_response_json(R"({"b":[1,{"c":null}],"a":"x"})"),
            json::parse(R"({"a":"x","b":[1,{"c":null}]})"));
  // The text "null" parses to a present value holding JSON null. Callers can tell it from a failed
  // parse, which has no value.
  EXPECT_EQ(parse_response_json("null"), json(nullptr));
  EXPECT_EQ(parse_response_json(" 42 "), json(42));
  // The parser takes one complete value and nothing else: text after it, a byte order mark before
  // it, a trailing comma and invalid UTF-8 inside a string all count as failures.
  for (std::string_view junk :
       {"", " ", "{", "nul", "{\"a\":1}x", "\xef\xbb\xbf{}", "[1,]", "{\"a\":\"\xff\"}"})
    EXPECT_FALSE(parse_response_json(junk).has_value()) << junk;
}

}  // namespace
}  // namespace qfh
