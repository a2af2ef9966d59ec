// The worker-API client on the wire against the service double: headers, bodies,
// refused paths and replies.
#include "core/worker_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/text.h"
#include "capability/publish.h"
#include "identity/renewal.h"
#include "support/service_double.h"
#include "support/test_env.h"
#include "worker/claim.h"
#include "worker/tick.h"

namespace qfh {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// These tests send real requests to a local double and compare what arrived with what the client
// was given. The first fixture starts the double, points QUIBB_API_BASE at it and holds an
// identity that tests may change before posting. The derived fixture adds a data folder, so that
// the identity comes from a file instead. Refusals are proved by the connection count staying at
// zero. An HTTP status of any kind is a successful result, while errors stand for refused input or
// a failed exchange.
constexpr std::string_view kClaim = kClaimPath;

// The headers this client adds itself, in arrival order.
test::Headers own_headers(const test::RecordedRequest& request) {
  // Names are lower-cased for comparison while values stay as received. Headers such as host or
  // content-length fall through the filter, so the exact lists in the tests do not depend on what
  // the HTTP library adds.
  test::Headers out;
  for (const auto& [name, value] : request.headers) {
    const std::string lower = ascii_lower(name);
    if (lower == "authorization" || lower.starts_with("x-") || lower == "content-type")
      out.emplace_back(lower, value);
  }
  return out;
}

class WorkerApiWire : public ::testing::Test {
 protected:
  test::ServiceDouble service;
  // Declared after the double because its value is the double's origin. Tests that need another
  // origin shadow it with a scoped variable of their own.
  test::ScopedEnv base{"QUIBB_API_BASE", service.origin()};
  json identity = {{"token", "qfhw_test_v1_secret"}, {"worker_id", "w-17"}, {"node_id", "n-1"}};

  // An absent body and a JSON null are different things here: nullopt sends nothing, while
  // json(nullptr) sends the four characters "null".
  Result<ApiResponse> post(std::string_view path, const std::optional<json>& body = std::nullopt,
                           const HeaderList& extra = {}, int timeout_secs = 10) {
    return post_worker_api(identity, path, body, extra, timeout_secs);
  }
};

TEST_F(WorkerApiWire, CommonHeadersInOrderGpuUuidOnlyWhenKnown) {
  const test::Headers five = {
      {"authorization", "Bearer qfhw_test_v1_secret"},
      {"x-quibb-worker-id", "w-17"},
      {"x-quibb-worker-implementation", "quibb-framehopper"},
      {"x-quibb-worker-version", "0.1.14"},
      {"x-quibb-renderer", "blender"},
  };
  test::Headers six = five;
  six.emplace_back("x-quibb-gpu-uuid", "GPU-6f1e");

  // Nothing is queued, so the double gives its default 404. The post still counts as true, because
  // a Result fails only when no usable answer came back, not because of the status.
  ASSERT_TRUE(post(kClaim));
  // An empty id is treated like a missing one: the header is left out instead of being sent
  // without a value.
  identity["gpu_uuid"] = "";
  ASSERT_TRUE(post(kClaim));
  identity["gpu_uuid"] = "GPU-6f1e";
  ASSERT_TRUE(post(kClaim));

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(own_headers(seen[0]), five);
  EXPECT_EQ(own_headers(seen[1]), five);
  EXPECT_EQ(own_headers(seen[2]), six);
  for (const auto& r : seen) {
    EXPECT_EQ(r.request_line, "POST /node/v1/worker/claim HTTP/1.1");
    EXPECT_EQ(r.header_count("authorization"), 1u);
  }
}

TEST_F(WorkerApiWire, IdentityWithoutTextValuesStillSendsTheBearerPrefixAndAnEmptyWorkerId) {
  // An array has no keys to look up, so the token and worker id fall back to empty text and the
  // GPU header is left out. The request still goes out, with five headers.
  identity = json::array({"not", "an", "object"});
  ASSERT_TRUE(post(kClaim));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto own = own_headers(seen[0]);
  ASSERT_EQ(own.size(), 5u);
  EXPECT_EQ(own[0], (std::pair<std::string, std::string>{"authorization", "Bearer "}));
  EXPECT_EQ(own[1], (std::pair<std::string, std::string>{"x-quibb-worker-id", ""}));
  // The raw head confirms the exact bytes, including the blank after "Bearer" that a trimming
  // header parser would hide.
  EXPECT_NE(seen[0].raw_head.find("\r\nauthorization: Bearer \r\n"), std::string::npos) << seen[0].raw_head;
}

TEST_F(WorkerApiWire, ExtraHeadersFollowInCallerOrderAndDuplicatesAreKept) {
  identity["gpu_uuid"] = "GPU-1";
  // An extra header does not replace a common one of the same name: w-17 stays in its place and
  // "second" follows later. The two attempt ids are neither merged nor reordered, and content-type
  // comes after all of them.
  ASSERT_TRUE(
      post(kClaim, json::object(),
           {{"x-quibb-attempt-id", "a-1"}, {"x-quibb-worker-id", "second"}, {"x-quibb-attempt-id", "a-2"}}));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  const test::Headers expected = {
      {"authorization", "Bearer qfhw_test_v1_secret"},
      {"x-quibb-worker-id", "w-17"},
      {"x-quibb-worker-implementation", "quibb-framehopper"},
      {"x-quibb-worker-version", "0.1.14"},
      {"x-quibb-renderer", "blender"},
      {"x-quibb-gpu-uuid", "GPU-1"},
      {"x-quibb-attempt-id", "a-1"},
      {"x-quibb-worker-id", "second"},
      {"x-quibb-attempt-id", "a-2"},
      {"content-type", "application/json"},
  };
  EXPECT_EQ(own_headers(seen[0]), expected);
}

TEST_F(WorkerApiWire, NoBodyMeansNoContentTypeAndNothingSent) {
  ASSERT_TRUE(post(kClaim));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header_count("content-type"), 0u);
  EXPECT_EQ(seen[0].header_count("transfer-encoding"), 0u);
  // Leaving the length out and sending 0 are both accepted, since either one tells the server that
  // no body follows.
  EXPECT_EQ(seen[0].header("content-length").value_or("0"), "0");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(WorkerApiWire, BodyIsCompactSortedJson) {
  json body;
  // The keys are inserted out of order on purpose. The JSON library keeps object keys sorted, so
  // alpha comes out first at the top level and c before d inside it.
  body["zeta"] = 1;
  body["alpha"] = {{"d", true}, {"c", "caf\u00e9"}};
  body["mid"] = json::array({3, nullptr});
  ASSERT_TRUE(post(kClaim, body));
  ASSERT_TRUE(post(kClaim, json(nullptr)));
  ASSERT_TRUE(post(kClaim, json::object()));

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The accented letter travels as its two UTF-8 bytes, not as an escape sequence. The
  // content-length check below therefore counts bytes, not characters.
  EXPECT_EQ(seen[0].body, "{\"alpha\":{\"c\":\"caf\xc3\xa9\",\"d\":true},\"mid\":[3,null],\"zeta\":1}");
  EXPECT_EQ(seen[1].body, "null");
  EXPECT_EQ(seen[2].body, "{}");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header_count("content-type"), 1u);
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  }
}

TEST_F(WorkerApiWire, LargeBodyIsSentWithoutExpectAndNoCompressionIsAsked) {
  // At this size an HTTP library such as libcurl may by itself add "Expect: 100-continue" and wait
  // for the server's go-ahead. The JSON wrapping adds 11 bytes to the 2,097,152 of the text.
  const json body = {{"blob", std::string(2 * 1024 * 1024, 'x')}};
  ASSERT_TRUE(post(kClaim, body));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header_count("expect"), 0u);
  EXPECT_EQ(seen[0].header_count("accept-encoding"), 0u);
  EXPECT_EQ(seen[0].body.size(), body.dump().size());
}

TEST_F(WorkerApiWire, RefusedPathsOpenNoConnection) {
  struct Case {
    std::string path;
    std::string error;
  };
  // The two tests differ in letter case: the deny test also catches upper-case spellings, while
  // the prefix test is exact, so /NODE/V1/WORKER/claim is refused as not allowlisted. Dot segments
  // are refused even where they would resolve to a permitted path, as in /node/v1/worker/./claim.
  const std::vector<Case> cases = {
      {"/node/v1/heartbeat", "path_forbidden"},
      {"/NODE/V1/HEARTBEAT", "path_forbidden"},
      {"/node/v1/worker/wallet/withdraw", "path_forbidden"},  // deny list before the prefix test
      {"/node/v1/worker//debit", "path_forbidden"},
      {"/node/v1/lease/next", "path_forbidden"},
      {"/node/v1/worker/../heartbeat", "path_forbidden"},  // would go out as /node/v1/heartbeat
      {"/node/v1/worker/%2e%2e/heartbeat", "path_forbidden"},
      {"/node/v1/worker/%2E%2E/heartbeat", "path_forbidden"},
      {"/node/v1/worker/%2e%2E/claim", "path_forbidden"},
      {"/node/v1/worker/./claim", "path_forbidden"},
      {"/node/v1/../v1/worker/claim", "path_forbidden"},
      {"/NODE/V1/WORKER/claim", "path_not_allowlisted"},
      {"/node/v1/workers/claim", "path_not_allowlisted"},
      {"node/v1/worker/claim", "path_not_allowlisted"},
      {"", "path_not_allowlisted"},
  };
  for (const auto& c : cases) {
    const auto got = post(c.path, json::object());
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.error) << c.path;
  }
  EXPECT_EQ(service.connection_count(), 0u);
  // The control: a permitted path does raise the count to one, so the zero above is not due to a
  // double that counts nothing.
  ASSERT_TRUE(post(kRenewPath));
  EXPECT_EQ(service.connection_count(), 1u);
}

TEST_F(WorkerApiWire, UnsafeHeaderValuesOpenNoConnection) {
  struct Case {
    json identity;
    HeaderList extra;
  };
  // Each row spoils one place: token, worker id, GPU id, an extra value and an extra name. The
  // explicit length of 4 keeps the zero byte in the GPU text, which would otherwise end at "GPU".
  const std::vector<Case> cases = {
      {{{"token", "t\r\nx-evil: 1"}}, {}},
      {{{"token", "t"}, {"worker_id", "w\n"}}, {}},
      {{{"token", "t"}, {"gpu_uuid", std::string("GPU\0", 4)}}, {}},
      {{{"token", "t"}}, {{"x-quibb-lease-id", "l\r"}}},
      {{{"token", "t"}}, {{"x-bad name", "v"}}},
  };
  for (const auto& c : cases) {
    const auto got = post_worker_api(c.identity, kClaim, json::object(), c.extra, 5);
    ASSERT_FALSE(got) << c.identity.dump();
    EXPECT_EQ(got.error(), "header_value_invalid");
  }
  EXPECT_EQ(service.connection_count(), 0u);
}

TEST_F(WorkerApiWire, UnrenderableBodyIsRefusedWithoutConnecting) {
  // The JSON library throws when asked to render invalid UTF-8, and its message quotes the
  // offending byte in hex. The client must turn that into an error result without passing the
  // quoted byte on.
  const auto got = post(kClaim, json{{"name", "bad \xff\xfe bytes"}});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("UTF-8"), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find("0x"), std::string::npos) << got.error();  // the bytes stay out
  EXPECT_EQ(service.connection_count(), 0u);
}

TEST_F(WorkerApiWire, ConcurrentCallersShareNothing) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // starting. Each thread has its own identity, so a header mixed up between calls becomes
    // visible.
    threads.emplace_back([&, t] {
      const json own = {{"token", "tok-" + std::to_string(t)}, {"worker_id", "w-" + std::to_string(t)}};
      for (int i = 0; i < kEach; ++i) {
        const auto got = post_worker_api(own, kClaim, json{{"i", i}}, {}, 10);
        // 404 is the double's answer when nothing is queued. The threads merely count, and the
        // assertions run after the join.
        if (got && got->status == 404) ++answered;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), std::size_t(kThreads * kEach));
  std::map<std::string, int> per_worker;
  for (const auto& r : seen) {
    const std::string id = r.header("x-quibb-worker-id").value_or("");
    // The number after "w-" must match the one after "tok-": a request from w-3 has to carry
    // "Bearer tok-3". A token paired with another thread's worker id fails here.
    EXPECT_EQ(r.header("authorization"), "Bearer tok-" + id.substr(2));
    ++per_worker[id];
  }
  ASSERT_EQ(per_worker.size(), std::size_t(kThreads));
  for (const auto& [id, count] : per_worker) EXPECT_EQ(count, kEach) << id;
}

TEST_F(WorkerApiWire, InsecureOriginsOpenNoConnection) {
  // Each of these reaches the loopback listener if the request is made.
  const std::string port = std::to_string(service.port());
  const std::vector<std::string> origins = {
      "http://0.0.0.0:" + port,
      "http://[::ffff:127.0.0.1]:" + port,
      "http://127.0.0.1@0.0.0.0:" + port,
  };
  for (const auto& origin : origins) {
    test::ScopedEnv env("QUIBB_API_BASE", origin);
    const auto got = post(kClaim, json::object());
    ASSERT_FALSE(got) << origin;
    EXPECT_EQ(got.error(), "api_origin_insecure") << origin;
  }
  EXPECT_EQ(service.connection_count(), 0u);
}

TEST_F(WorkerApiWire, OriginFromEnvironmentIsTrimmed) {
  // If the trailing slash stayed, joining the path would give a target starting with two slashes.
  // The comparison with kClaim below excludes that.
  test::ScopedEnv env("QUIBB_API_BASE", "  " + service.origin() + "/ ");
  ASSERT_TRUE(post(kClaim));
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.requests()[0].target, kClaim);
}

TEST_F(WorkerApiWire, AnyStatusIsAnAnswerWithItsBody) {
  service.enqueue("POST", std::string(kClaim), Reply::json(401, {{"error", "credential_revoked"}}));
  service.enqueue("POST", std::string(kClaim), Reply::empty(204));
  service.enqueue("POST", std::string(kClaim), Reply::text(500, "<html>oops</html>", "text/html"));
  service.enqueue("POST", std::string(kClaim), Reply::json(200, json(nullptr)));

  const auto unauthorized = post(kClaim);
  ASSERT_TRUE(unauthorized) << unauthorized.error();
  EXPECT_EQ(unauthorized->status, 401);
  EXPECT_EQ(unauthorized->json_body, json({{"error", "credential_revoked"}}));
  EXPECT_EQ(unauthorized->body, R"({"error":"credential_revoked"})");

  const auto no_content = post(kClaim);
  ASSERT_TRUE(no_content) << no_content.error();
  EXPECT_EQ(no_content->status, 204);
  // A body that is not JSON is replaced by an object giving its byte length, here 0 and for the
  // HTML page 17. The original text stays available in the body field.
  EXPECT_EQ(no_content->json_body, json({{"raw_len", 0}}));
  EXPECT_TRUE(no_content->body.empty());

  const auto html = post(kClaim);
  ASSERT_TRUE(html) << html.error();
  EXPECT_EQ(html->status, 500);
  EXPECT_EQ(html->json_body, json({{"raw_len", 17}}));
  EXPECT_EQ(html->body, "<html>oops</html>");

  const auto null_body = post(kClaim);
  ASSERT_TRUE(null_body) << null_body.error();
  // A body of "null" is valid JSON and stays null, so callers can tell it from an empty body.
  EXPECT_TRUE(null_body->json_body.is_null());
}

TEST_F(WorkerApiWire, HugeOrBrokenBodiesGiveRawLen) {
  std::string huge(1000 * 1024, '[');  // within the reply cap
  const std::vector<std::string> bodies = {
      huge,                                                 // unbalanced and large
      "{\"a\":1} trailing",                                 // JSON followed by junk
      "{\"a\":\"\xff\xfe\"}",                               // invalid UTF-8 inside a text
      "\xef\xbb\xbf{\"a\":1}",                              // byte-order mark
      std::string(100000, '[') + std::string(100000, ']'),  // valid, but too deep to render
  };
  // All replies are queued first and then consumed in the same order, which is what lets the
  // second loop compare each answer with its own body.
  for (const auto& body : bodies) service.enqueue("POST", std::string(kClaim), Reply::text(200, body));
  for (const auto& body : bodies) {
    const auto got = post(kClaim);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->json_body, json({{"raw_len", body.size()}}));
    EXPECT_EQ(got->body.size(), body.size());
    // Comparing to a bool keeps a mismatch from printing up to a megabyte of text.
    EXPECT_TRUE(got->body == body);
  }
}

TEST_F(WorkerApiWire, BodyCutShortIsTheHttpStacksError) {
  Reply cut = Reply::json(200, {{"job", std::string(4000, 'j')}});
  cut.close_after_bytes = 100;
  service.enqueue("POST", std::string(kClaim), cut);
  Reply short_body = Reply::json(200, {{"ok", true}});
  // The JSON text is 11 bytes long but 500 are announced, so the client is still waiting for data
  // when the connection ends. A complete-looking JSON text must not hide that.
  short_body.declared_length = 500;
  service.enqueue("POST", std::string(kClaim), short_body);

  for (int i = 0; i < 2; ++i) {
    const auto got = post(kClaim);
    ASSERT_FALSE(got) << "status " << got->status;
    EXPECT_NE(got.error().find("closed"), std::string::npos) << got.error();
  }
  EXPECT_EQ(service.request_count(), 2u);  // no second attempt
}

TEST_F(WorkerApiWire, HangingServerEndsWithTheTimeOutAndOneAttempt) {
  Reply hang;
  hang.hang = true;
  service.enqueue("POST", std::string(kClaim), hang);
  test::BoundWitness witness(2s);
  const auto start = std::chrono::steady_clock::now();
  const auto got = post(kClaim, json::object(), {}, 2);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_NE(ascii_lower(got.error()).find("timed out"), std::string::npos) << got.error();
  // The lower bound sits 100 ms below the two-second limit to allow for timer rounding, yet still
  // excludes a call that failed at once.
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 2s + witness.slack());  // the server never answers
  EXPECT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.connection_count(), 1u);
}

TEST_F(WorkerApiWire, StallLongerThanTheTimeOutEndsWithTheTimeOut) {
  Reply slow = Reply::json(200, {{"ok", true}});
  // The stall is far longer than the one-second limit, so the client's own limit has to end the
  // call. Waiting the stall out would break the upper bound.
  slow.stall = 60s;  // the double's stop ends the stall
  service.enqueue("POST", std::string(kClaim), slow);
  test::BoundWitness witness(1s);
  const auto start = std::chrono::steady_clock::now();
  const auto got = post(kClaim, std::nullopt, {}, 1);
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + witness.slack());
}

TEST_F(WorkerApiWire, RedirectsAreNotFollowed) {
  // Following a 307 means repeating the POST with its body, so the bearer header and the job data
  // would go to an address chosen by the reply. The caller gets the 307 itself instead.
  Reply moved = Reply::empty(307);
  moved.headers = {{"Location", service.url("/node/v1/worker/elsewhere")}};
  service.enqueue("POST", std::string(kClaim), moved);
  const auto got = post(kClaim, json::object());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 307);
  EXPECT_EQ(got->json_body, json({{"raw_len", 0}}));
  EXPECT_EQ(service.request_count(), 1u);
}

// The data folder comes from the environment variable, and the shell function fails deliberately:
// a test that gets further than the folder lookup shows that the variable was used and the shell's
// error did not stop it.
class WorkerApiWithIdentity : public WorkerApiWire {
 protected:
  test::TempDir data;
  test::ScopedEnv data_env{"QUIBB_FH_DATA_DIR", data.path().string()};
  AppDataDirFn shell = [] { return Result<std::filesystem::path>(fail("no shell here")); };
};

TEST_F(WorkerApiWithIdentity, NoIdentityFileIsNotPairedWithoutConnecting) {
  const auto got = post_worker_api_with_identity(shell, kClaim, json::object(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "not_paired");
  EXPECT_EQ(service.connection_count(), 0u);
}

TEST_F(WorkerApiWithIdentity, BrokenIdentityFileIsItsReadError) {
  // The JSON breaks off after the key. A damaged file must not look like an unpaired worker, so
  // the error has to differ from not_paired and must not be empty.
  test::write_file(worker_identity_path(data.path()), "{\"token\":");
  const auto got = post_worker_api_with_identity(shell, kClaim, json::object(), {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error(), "not_paired");
  EXPECT_FALSE(got.error().empty());
  EXPECT_EQ(service.connection_count(), 0u);
}

TEST_F(WorkerApiWithIdentity, PostsWithTheStoredIdentity) {
  test::write_file(worker_identity_path(data.path()),
                   R"({"token": "qfhw_test_v1_file", "worker_id": "w-file", "gpu_uuid": "GPU-file"})");
  // The double's default is 404, so the 201 seen later shows that the post reached the capability
  // path for which this reply was queued.
  service.enqueue("POST", std::string(kCapabilityPath), Reply::json(201, {{"stored", true}}));
  const auto got = post_worker_api_with_identity(shell, kCapabilityPath, json{{"a", 1}}, {{"x-extra", "1"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 201);
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer qfhw_test_v1_file");
  EXPECT_EQ(seen[0].header("x-quibb-gpu-uuid"), "GPU-file");
  EXPECT_EQ(seen[0].header("x-extra"), "1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST_F(WorkerApiWithIdentity, UnresolvableDataDirIsTheShellsError) {
  // This shadows the fixture's variable for the rest of the test. With it unset the shell is
  // asked, and its error text comes back unchanged.
  test::ScopedEnv unset("QUIBB_FH_DATA_DIR", std::nullopt);
  const auto got = post_worker_api_with_identity(shell, kClaim, std::nullopt, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no shell here");
  EXPECT_EQ(service.connection_count(), 0u);
}

}  // namespace
}  // namespace qfh
