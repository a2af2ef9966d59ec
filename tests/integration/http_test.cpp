// The HTTP client on the wire against the service double: streamed bodies, the head
// callback, body caps and response headers.
#include "core/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "support/service_double.h"

namespace qfh {
namespace {

using test::Reply;

// Sends requests through http_send and http_send_streaming to a double that listens on a real
// port, then checks both ends of the exchange. A test queues replies under a method and path,
// which has to happen before the send that should receive them, and builds its request with get().
// It then looks at the returned result, at what its callbacks gathered, or at the requests and
// connections the double recorded. A result holds an answer even when the status is 404, 302 or
// 500; it holds an error when the client refused, timed out or was stopped. The double belongs to
// the fixture, so its queues and counts start afresh with each test.
class HttpWire : public ::testing::Test {
 protected:
  test::ServiceDouble service;

  // Ten seconds is a backstop against a hanging run; a test about timing changes the field on the
  // request it gets back.
  HttpRequest get(std::string_view path) {
    HttpRequest request;
    request.method = "GET";
    request.url = service.url(path);
    request.timeout_secs = 10;
    return request;
  }
};

// The bytes depend on their position, so a lost, repeated or swapped chunk shows up in a
// comparison, which a run of equal bytes would hide. For i = 1 the product 7919 shifted by 3 is
// 989, kept as byte 221; for i = 2 it is 1979, kept as byte 187.
std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7919) >> 3);
  return out;
}

TEST_F(HttpWire, StreamingHandsTheBodyOverInBoundedChunks) {
  // The size is 3145745 bytes. With chunks of at most 262144 bytes, twelve full ones leave 17
  // bytes over, so a sink that keeps to the bound is called at least thirteen times.
  const std::string body = pattern_bytes(3 * 1024 * 1024 + 17);
  service.enqueue("GET", "/archive", Reply::text(200, body, "application/octet-stream"));
  std::string received;
  std::size_t chunks = 0, largest = 0;
  const auto got = http_send_streaming(get("/archive"), [&](std::string_view chunk) {
    // The chunk is a view, so its bytes are copied before the callback returns.
    received.append(chunk);
    ++chunks;
    largest = std::max(largest, chunk.size());
    return true;
  });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body.empty());
  // A plain comparison inside EXPECT_TRUE keeps megabytes of binary data out of the log when it
  // fails.
  EXPECT_TRUE(received == body);
  EXPECT_GT(chunks, 1u);
  EXPECT_LE(largest, 256u * 1024);
}

TEST_F(HttpWire, StreamingKeepsTheBodyOfAFailureOutOfTheSink) {
  service.enqueue("GET", "/archive", Reply::text(404, "no such archive"));
  bool sink_called = false;
  // The assignment yields true, so a sink called by mistake would let the transfer go on and be
  // caught by the flag, not by an aborted download.
  const auto got = http_send_streaming(get("/archive"), [&](std::string_view) { return sink_called = true; });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "no such archive");
  EXPECT_FALSE(sink_called);
}

TEST_F(HttpWire, SinkCanStopTheTransfer) {
  service.enqueue("GET", "/archive", Reply::text(200, pattern_bytes(2 * 1024 * 1024)));
  std::size_t calls = 0;
  // The first call returns true (1 < 2) and the second false. A count of exactly 2 afterwards
  // shows that no further chunk is handed over once the sink has said stop.
  const auto got = http_send_streaming(get("/archive"), [&](std::string_view) { return ++calls < 2; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "download_aborted");
  EXPECT_EQ(calls, 2u);
}

TEST_F(HttpWire, HeadCallbackComesOnceBeforeTheBody) {
  struct Case {
    std::string label;
    Reply reply;
    std::optional<std::uint64_t> length;
    bool streamed;
  };
  const std::string body = pattern_bytes(300 * 1024);
  Reply chunked = Reply::text(200, body);
  chunked.chunked = true;
  chunked.chunk_bytes = 4096;
  Reply moved = Reply::empty(302);
  moved.headers.emplace_back("Location", service.url("/elsewhere"));
  // The expected length is what the reply declares: 307200 for the full body, 15 for the text of
  // the 404, 0 for the empty ones. A chunked reply declares none, which has to arrive as nullopt
  // and not as 0, or it would look like an empty body.
  const std::vector<Case> cases = {
      {"200 with a length", Reply::text(200, body), body.size(), true},
      {"200 chunked", chunked, std::nullopt, true},
      {"200 empty", Reply::text(200, ""), 0, false},
      {"404", Reply::text(404, "no such archive"), 15, false},
      {"302 not followed", moved, 0, false},
  };
  // Taken by value because the tag header is added to the reply inside the loop.
  for (auto c : cases) {
    c.reply.headers.emplace_back("X-Tag", "t1");
    service.enqueue("GET", "/archive", c.reply);
    std::vector<HttpHead> heads;
    std::string tag;
    std::string received;
    bool body_before_head = false;
    const auto got = http_send_streaming(
        get("/archive"),
        [&](std::string_view chunk) {
          // Once set the flag stays set, so one early chunk is enough to fail the case even if the
          // head comes later.
          body_before_head = body_before_head || heads.empty();
          received.append(chunk);
          return true;
        },
        [&](const HttpHead& head) {
          heads.push_back(head);
          // The reply sends X-Tag, but the head callback sees names in lower case, so the lookup
          // has to use that form.
          for (const auto& [name, value] : *head.headers)
            if (name == "x-tag") tag = value;
          return true;
        });
    ASSERT_TRUE(got) << c.label << ": " << got.error();
    ASSERT_EQ(heads.size(), 1u) << c.label;
    EXPECT_EQ(heads[0].status, c.reply.status) << c.label;
    EXPECT_EQ(heads[0].declared_length, c.length) << c.label;
    EXPECT_EQ(tag, "t1") << c.label;
    EXPECT_FALSE(body_before_head) << c.label;
    // Where nothing may be streamed, received stays empty and so differs from the 307200 byte
    // body; the comparison is then expected to be false.
    EXPECT_EQ(received == body, c.streamed) << c.label;
  }
  EXPECT_TRUE(service.requests_to("GET", "/elsewhere").empty());
}

TEST_F(HttpWire, HeadCallbackCanRefuseTheAnswer) {
  service.enqueue("GET", "/archive", Reply::text(200, pattern_bytes(2 * 1024 * 1024)));
  bool sink_called = false;
  // The sink would accept data, so the abort can come from the head callback alone. It gives the
  // same error as a sink that stops.
  const auto got = http_send_streaming(
      get("/archive"), [&](std::string_view) { return sink_called = true; },
      [](const HttpHead&) { return false; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "download_aborted");
  EXPECT_FALSE(sink_called);
}

TEST_F(HttpWire, HeadCallbackTellsATimeOutBeforeTheAnswer) {
  Reply stalled = Reply::text(200, "late");
  // The stall of three seconds outlasts the one second limit set below, so time runs out while no
  // head has come. That has an error name of its own, which lets a caller tell it from a transfer
  // broken off later.
  stalled.stall = std::chrono::milliseconds(3000);
  service.enqueue("GET", "/archive", stalled);
  HttpRequest request = get("/archive");
  request.timeout_secs = 1;
  bool head_called = false;
  const auto got = http_send_streaming(
      request, [](std::string_view) { return true; }, [&](const HttpHead&) { return head_called = true; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "timeout_before_answer");
  EXPECT_FALSE(head_called);
}

TEST_F(HttpWire, BodyCapRefusesDeclaredAndUndeclaredExcess) {
  const std::string body = pattern_bytes(10000);
  Reply declared = Reply::text(200, body);
  Reply chunked = Reply::text(200, body);
  chunked.chunked = true;
  chunked.chunk_bytes = 1000;
  for (const auto& reply : {declared, chunked}) {
    // The cap is inclusive: a body of 10000 bytes passes a cap of 10000 and fails one of 9999. The
    // chunked reply announces no length, so its excess shows only as the ten chunks of 1000 bytes
    // are counted.
    for (const std::uint64_t cap : {9999ull, 10000ull}) {
      service.enqueue("GET", "/a", reply);
      // Two copies are queued because the same request goes out twice below, once buffered and
      // once streamed.
      service.enqueue("GET", "/a", reply);
      HttpRequest request = get("/a");
      request.max_body_bytes = cap;
      const auto whole = http_send(request);
      std::string streamed;
      const auto stream =
          http_send_streaming(request, [&](std::string_view c) { return streamed.append(c), true; });
      if (cap < body.size()) {
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error(), "response_body_too_large");
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), "response_body_too_large");
      } else {
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_TRUE(whole->body == body);
        ASSERT_TRUE(stream) << stream.error();
        EXPECT_TRUE(streamed == body);
      }
    }
  }
}

TEST_F(HttpWire, ResponseHeadersInArrivalOrderWithLowerCaseNames) {
  Reply reply = Reply::empty(200);
  // Blanks around a value are dropped (" 1 " becomes "1") while the quotes of the ETag stay. The
  // two cookies must remain separate entries in their order; joining them or keeping just the last
  // would lose one. The content-length in the expected list is not set here, it comes with the
  // empty body.
  reply.headers = {{"X-One", " 1 "}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"ETag", "\"e\""}};
  service.enqueue("GET", "/h", reply);
  const auto got = http_send(get("/h"));
  ASSERT_TRUE(got) << got.error();
  const HeaderList expected = {{"x-one", "1"},
                               {"set-cookie", "a=1"},
                               {"set-cookie", "b=2"},
                               {"etag", "\"e\""},
                               {"content-length", "0"}};
  EXPECT_EQ(got->headers, expected);
}

TEST_F(HttpWire, GetCarriesOnlyTheCallersHeadersAndNoBodyFraming) {
  HttpRequest request = get("/part?x=1");
  request.headers = {{"Range", "bytes=100-"}, {"Accept-Encoding", "identity"}, {"x-empty", ""}};
  ASSERT_TRUE(http_send(request));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET /part?x=1 HTTP/1.1");
  EXPECT_EQ(seen[0].header("range"), "bytes=100-");
  EXPECT_EQ(seen[0].header("accept-encoding"), "identity");
  // A count of one shows that the client does not put an encoding header of its own beside the
  // caller's.
  EXPECT_EQ(seen[0].header_count("accept-encoding"), 1u);
  // An empty value must still be sent as a header. A missing header would not compare equal to an
  // empty text.
  EXPECT_EQ(seen[0].header("x-empty"), "");
  for (const char* absent :
       {"content-length", "content-type", "transfer-encoding", "expect", "authorization"})
    EXPECT_EQ(seen[0].header_count(absent), 0u) << absent;
}

TEST_F(HttpWire, ThePathGoesOutExactlyAsGiven) {
  // No dot segment is removed on the way: what a caller judged is what is sent.
  ASSERT_TRUE(http_send(get("/node/v1/worker/../x/./y?q=/../z")));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET /node/v1/worker/../x/./y?q=/../z HTTP/1.1");
}

TEST_F(HttpWire, OtherMethodsSendTheirBodyAsGiven) {
  HttpRequest request = get("/put");
  request.method = "PUT";
  // The explicit length matters: the data begins with a zero byte, so without it the string would
  // end up empty instead of holding five bytes.
  request.body = std::string("\0bin\xff", 5);
  request.headers = {{"Content-Type", "application/zip"}};
  ASSERT_TRUE(http_send(request));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, std::string("\0bin\xff", 5));
  EXPECT_EQ(seen[0].header("content-type"), "application/zip");
  EXPECT_EQ(seen[0].header_count("content-type"), 1u);
}

TEST_F(HttpWire, RedirectsOnlyWhenAskedOnlyToHttpsNeverWithTheToken) {
  // Three sends follow and each takes one queued redirect, so the count of 3 at the end also shows
  // that none was repeated.
  Reply to_http = Reply::empty(302);
  to_http.headers = {{"Location", service.url("/next")}};
  service.enqueue("GET", "/start", to_http);
  service.enqueue("GET", "/start", to_http);
  service.enqueue("GET", "/start", to_http);

  HttpRequest plain = get("/start");
  const auto not_asked = http_send(plain);
  ASSERT_TRUE(not_asked) << not_asked.error();
  EXPECT_EQ(not_asked->status, 302);

  plain.follow_redirects = true;
  const auto asked = http_send(plain);  // the target is plain http: refused, not fetched
  EXPECT_FALSE(asked);

  // Copied after follow_redirects was switched on, so the token is the one difference from the
  // request before. The outcome differs too: the 302 is handed back as an answer instead of an
  // error.
  HttpRequest with_token = plain;
  with_token.headers = {{"authorization", "Bearer t"}};
  const auto token = http_send(with_token);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->status, 302);

  EXPECT_EQ(service.requests_to("GET", "/next").size(), 0u);
  EXPECT_EQ(service.requests_to("GET", "/start").size(), 3u);
}

TEST_F(HttpWire, TokenNeverGoesToAnInsecureOriginAndBadHeadersNeverLeave) {
  HttpRequest request;
  request.method = "GET";
  request.url = "http://0.0.0.0:" + std::to_string(service.port()) + "/x";  // reaches the double
  request.headers = {{"authorization", "Bearer t"}};
  const auto token = http_send(request);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "api_origin_insecure");

  HttpRequest bad = get("/x");
  bad.headers = {{"Range", "bytes=0-\r\nx: y"}};
  const auto header = http_send_streaming(bad, [](std::string_view) { return true; });
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error(), "header_value_invalid");
  // Both refusals come before a connection is opened, so neither the token nor the header value
  // with a line break in it reached the double.
  EXPECT_EQ(service.connection_count(), 0u);

  // Sending to the same address now succeeds, which proves that it was reachable and that the
  // earlier zero meant a refusal, not a failed connection.
  request.headers.clear();  // without the token the origin rule does not apply
  const auto anonymous = http_send(request);
  ASSERT_TRUE(anonymous) << anonymous.error();
  EXPECT_EQ(service.connection_count(), 1u);
}

TEST_F(HttpWire, NegativeTimeOutIsRefusedNotUnbounded) {
  HttpRequest request = get("/x");
  request.timeout_secs = -1;
  EXPECT_FALSE(http_send(request));
  EXPECT_EQ(service.connection_count(), 0u);
}

TEST_F(HttpWire, OnlyHttpSchemesAreSpoken) {
  HttpRequest request;
  request.method = "GET";
  request.url = "file:///etc/hostname";
  const auto got = http_send(request);
  EXPECT_FALSE(got);
}

// on_sent means the whole request went out: an answer that came while the body was still
// going out is not that, an answer to a whole body (even a failure) or to a bodyless
// request is.
TEST_F(HttpWire, OnSentOnlyOnceTheWholeBodyWentOut) {
  const std::string large = pattern_bytes(16u << 20);  // far beyond the socket buffers
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(large.data(), 1, large.size(), file), large.size());
  // The client gets the descriptor and not the stream, so bytes still held in the stream's buffer
  // would be missing from the body.
  ASSERT_EQ(std::fflush(file), 0);
  enum class Body { none, text, file };
  const struct {
    const char* name;
    Body body;
    bool before_body;  // the double answers without reading the body
    bool told;
  } cases[] = {
      {"early 500 to a large body", Body::text, true, false},
      {"early 500 to a large body file", Body::file, true, false},
      {"500 to the whole large body", Body::text, false, true},
      {"500 to the whole large body file", Body::file, false, true},
      {"early 500 to a bodyless request", Body::none, true, true},
      {"200 to a bodyless request", Body::none, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case is answered with 200. The early bodyless one gets 500, so it also shows
    // that on_sent does not depend on success.
    Reply reply = Reply::text(c.body == Body::none && !c.before_body ? 200 : 500, "no");
    reply.before_body = c.before_body;
    HttpRequest request;
    request.method = c.body == Body::none ? "GET" : "POST";
    request.url = service.url("/up");
    request.timeout_secs = 30;
    if (c.body == Body::text) request.body = large;
    // The descriptor is lent: the stream has to stay open until the loop is over. Writing left its
    // position at the end, and two cases share it, so the body cannot be read from wherever the
    // position happens to stand.
    if (c.body == Body::file) request.body_file = HttpBodyFile{fileno(file), 0, large.size(), std::nullopt};
    int told = 0;
    request.on_sent = [&] { ++told; };
    service.enqueue(request.method, "/up", reply);
    const auto answer = http_send(request);
    EXPECT_EQ(service.queued(request.method, "/up"), 0u);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, reply.status);
    // A counter instead of a flag, so that a second call for the same request fails as well.
    EXPECT_EQ(told, c.told ? 1 : 0);
  }
  std::fclose(file);
}

}  // namespace
}  // namespace qfh
