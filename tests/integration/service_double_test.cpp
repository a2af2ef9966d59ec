// The service double itself: what it records, the replies it scripts, and the
// connection faults it plays.
#include "support/service_double.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/http.h"
#include "platform/platform.h"
#include "support/test_env.h"

namespace qfh::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A bare TCP client, so the bytes on the wire are exactly what a test writes and reads.
class RawClient {
 public:
  // Connects over loopback. A failure is only remembered, as a constructor cannot return a result;
  // a test that depends on the connection asks connected().
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Expects the whole text to go out in one call, which fits the short requests used here.
  // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the test
  // program. A failed ASSERT leaves only this method, not the calling test.
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Reads until the peer closes, `until` appears, or the time-out passes.
  std::string read(std::chrono::milliseconds timeout, std::string_view until = {}) {
    std::string out;
    // Fixed once, so a peer that sends small pieces cannot stretch the time-out with each of them.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Searches all that has been read so far, so a marker split over two reads is found. The
      // result may hold bytes beyond the marker.
      if (!until.empty() && out.find(until) != std::string::npos) return out;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      // Both a time-out and a poll error end the read with what has arrived, and closed_ stays as
      // it was.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means an orderly close and a negative value an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Knows only what read() has seen: a test has to read up to the end of the connection before
  // asking.
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// Sets only the method and the address; headers and body keep their defaults until a test fills
// them in.
HttpRequest request_to(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

// Everything after the first blank line, with the 4 skipping its "\r\n\r\n". The response must
// contain that line. A chunked body comes back still in its chunks.
std::string body_of(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

TEST(ServiceDouble, RecordsTheRequestAsReceived) {
  ServiceDouble service;
  RawClient client(service.port());
  // Holds the awkward header forms on purpose: a name twice in different case, spaces around a
  // value, and an empty value.
  const std::string head =
      "POST /node/v1/worker/claim?x=1 HTTP/1.1\r\nHost: h\r\nX-Dup: a\r\nx-dup:  b \r\nX-Empty:\r\n"
      "Content-Length: 5\r\n\r\n";
  // The explicit length 5 keeps the zero byte and what follows it; built from the literal alone,
  // the string would end after "he".
  client.send(head + std::string("he\0lo", 5));
  ASSERT_TRUE(service.wait_for_requests(1, 5s));
  const RecordedRequest r = service.requests().at(0);
  EXPECT_EQ(r.raw_head, head);
  EXPECT_EQ(r.request_line, "POST /node/v1/worker/claim?x=1 HTTP/1.1");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/node/v1/worker/claim?x=1");
  EXPECT_EQ(r.path, "/node/v1/worker/claim");
  EXPECT_EQ(r.version, "HTTP/1.1");
  // Order, case and duplicates are kept as sent. Spaces before a value are dropped but one after
  // it stays, so " b " with its extra space becomes "b ".
  const Headers expected = {
      {"Host", "h"}, {"X-Dup", "a"}, {"x-dup", "b "}, {"X-Empty", ""}, {"Content-Length", "5"}};
  EXPECT_EQ(r.headers, expected);
  // Lookup ignores case and gives the first match, "a" and not "b ".
  EXPECT_EQ(r.header("X-DUP"), "a");
  EXPECT_EQ(r.header_count("x-dup"), 2u);
  // Names are lower-cased here, yet keep their order and duplicates.
  EXPECT_EQ(r.header_names(),
            (std::vector<std::string>{"host", "x-dup", "x-dup", "x-empty", "content-length"}));
  EXPECT_EQ(r.body, std::string("he\0lo", 5));
}

TEST(ServiceDouble, RecordsBinaryBodiesAndDecodesChunkedOnes) {
  ServiceDouble service;
  RawClient client(service.port());
  // The body itself contains a line end, so only the declared length can tell where it stops and
  // the next request starts.
  client.send("PUT /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n" + std::string("\0\1\r\n", 4));
  // Chunk sizes are hexadecimal: 3 bytes, then A for 10, giving the 13 of "abc0123456789". The
  // extension after the semicolon and the trailer must not reach the body.
  client.send(
      "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_TRUE(service.wait_for_requests(2, 5s));
  const auto seen = service.requests();
  EXPECT_EQ(seen[0].body, std::string("\0\1\r\n", 4));
  EXPECT_FALSE(seen[0].chunked);
  EXPECT_EQ(seen[1].body, "abc0123456789");
  EXPECT_TRUE(seen[1].chunked);
  // Both on one kept-alive connection.
  EXPECT_EQ(seen[0].connection, 1u);
  EXPECT_EQ(seen[1].connection, 1u);
  EXPECT_EQ(service.connection_count(), 1u);
  // Nothing was scripted, so the default 404 comes back. The read stops at the first status line,
  // which may leave the second reply unread.
  const std::string replies = client.read(5s, "HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(replies.rfind("HTTP/1.1 404", 0), 0u) << replies;
}

TEST(ServiceDouble, CountsEachConnectionEvenWithoutARequest) {
  ServiceDouble service;
  EXPECT_EQ(service.connection_count(), 0u);
  // With no request the wait runs out and returns false instead of blocking.
  EXPECT_FALSE(service.wait_for_requests(1, 50ms));
  {
    RawClient a(service.port());
    RawClient b(service.port());
    ASSERT_TRUE(a.connected() && b.connected());
    a.send("GET /x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(service.wait_for_requests(1, 5s));
    // The second connection may be accepted after the first one's request arrived.
    EXPECT_TRUE(test::wait_until([&] { return service.connection_count() >= 2u; }, 5s));
  }
  // Both clients are gone by now, so the number counts connections accepted, not those still open.
  // The request count is separate, as b never sent anything.
  EXPECT_EQ(service.connection_count(), 2u);
  EXPECT_EQ(service.request_count(), 1u);
  service.clear_record();
  EXPECT_EQ(service.connection_count(), 0u);
  EXPECT_EQ(service.request_count(), 0u);
}

TEST(ServiceDouble, ChunkedReplyOnTheWireDecodesToTheBody) {
  ServiceDouble service;
  Reply reply = Reply::text(200, "hello chunked world");
  reply.chunked = true;
  reply.chunk_bytes = 5;
  // Each queued reply answers one request, so it is queued twice: once for the raw client and once
  // for http_send below.
  service.enqueue("GET", "/c", reply);
  service.enqueue("GET", "/c", reply);
  RawClient client(service.port());
  client.send("GET /c HTTP/1.1\r\n\r\n");
  // The zero-sized last chunk marks the end; the connection stays open, so waiting for a close
  // would use up the time-out.
  const std::string wire = client.read(5s, "0\r\n\r\n");
  EXPECT_NE(wire.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(wire.find("Content-Length"), std::string::npos);
  // The 19 bytes in chunks of 5 give 5, 5, 5 and a last one of 4.
  EXPECT_EQ(body_of(wire), "5\r\nhello\r\n5\r\n chun\r\n5\r\nked w\r\n4\r\norld\r\n0\r\n\r\n");

  const HttpRequest request = request_to("GET", service.url("/c"));
  const auto got = http_send(request);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body, "hello chunked world");
}

TEST(ServiceDouble, ShortBodyAndCloseMidBodyEndTheConnection) {
  ServiceDouble service;
  Reply short_body = Reply::text(200, "0123456789");
  // Promises 100 bytes but sends 10. The double has to close afterwards, or the client would go on
  // waiting for the other 90.
  short_body.declared_length = 100;
  Reply cut = Reply::text(200, "0123456789");
  // The opposite fault: the header gives the true length of 10, and the body is cut after 4 bytes.
  cut.close_after_bytes = 4;
  service.enqueue("GET", "/short", short_body);
  service.enqueue("GET", "/cut", cut);

  RawClient a(service.port());
  a.send("GET /short HTTP/1.1\r\n\r\n");
  // Without a marker the read ends only at a close or the time-out, and closed() then tells which
  // it was.
  const std::string first = a.read(5s);
  EXPECT_TRUE(a.closed());
  EXPECT_NE(first.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(body_of(first), "0123456789");

  RawClient b(service.port());
  b.send("GET /cut HTTP/1.1\r\n\r\n");
  const std::string second = b.read(5s);
  EXPECT_TRUE(b.closed());
  EXPECT_NE(second.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(body_of(second), "0123");
}

TEST(ServiceDouble, StallDelaysTheStatusLine) {
  ServiceDouble service;
  Reply slow = Reply::json(200, {{"ok", true}});
  slow.stall = 400ms;
  service.enqueue("GET", "/slow", slow);
  RawClient client(service.port());
  // Taken before the request is sent, so the measured time cannot come out shorter than the stall.
  const auto start = std::chrono::steady_clock::now();
  client.send("GET /slow HTTP/1.1\r\n\r\n");
  // Waits half the stall, which leaves room on both sides for a slow machine. Not even the status
  // line may have arrived.
  EXPECT_EQ(client.read(200ms), "");  // nothing yet
  const std::string reply = client.read(5s, "{\"ok\":true}");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
}

TEST(ServiceDouble, HangHoldsTheConnectionUntilTheDoubleStops) {
  // Held by pointer so that the test can destroy the double while the client is still connected.
  auto service = std::make_unique<ServiceDouble>();
  Reply hang;
  hang.hang = true;
  service->enqueue("POST", "/h", hang);
  RawClient client(service->port());
  client.send("POST /h HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(service->wait_for_requests(1, 5s));
  EXPECT_EQ(service->requests()[0].body, "hi");  // recorded although never answered
  EXPECT_EQ(client.read(300ms), "");
  // The empty read above came from the time-out and not from a close, so the connection is really
  // being held.
  EXPECT_FALSE(client.closed());
  const auto start = std::chrono::steady_clock::now();
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::kLoadedSlack);  // the hang lasts until the stop
  // The stop closes the connection without sending a late reply.
  EXPECT_EQ(client.read(2s), "");
  EXPECT_TRUE(client.closed());
}

TEST(ServiceDouble, AnswersFromTheQueueThenTheHandlersThenTheDefault) {
  ServiceDouble service;
  service.enqueue("POST", "/q", Reply::json(201, {{"n", 1}}));
  service.enqueue("POST", "/q", Reply::json(202, {{"n", 2}}));
  // Answers "/q" for any method and declines the rest with nullopt, which passes the request on to
  // the next handler.
  service.add_handler([](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.path == "/q") return Reply::text(299, "handler:" + r.method);
    return std::nullopt;
  });
  // Also claims "/q", so the order of handlers matters: the first one added wins there, and this
  // one is seen only through "/second".
  service.add_handler([](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.path == "/q" || r.path == "/second") return Reply::text(298, "second");
    return std::nullopt;
  });
  EXPECT_EQ(service.queued("POST", "/q"), 2u);
  EXPECT_EQ(service.queued("GET", "/q"), 0u);

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed send
  // gives an empty string, which then fails the comparison.
  auto send = [&](std::string method, std::string path) {
    const HttpRequest request = request_to(std::move(method), service.url(path));
    auto got = http_send(request);
    EXPECT_TRUE(got) << got.error();
    return got ? std::to_string(got->status) + " " + got->body : std::string();
  };
  // The queue is looked up by path without the query, so "?ignored=1" still takes the first reply
  // for "/q".
  EXPECT_EQ(send("POST", "/q?ignored=1"), "201 {\"n\":1}");
  EXPECT_EQ(send("POST", "/q"), "202 {\"n\":2}");
  EXPECT_EQ(send("POST", "/q"), "299 handler:POST");
  EXPECT_EQ(send("GET", "/q"), "299 handler:GET");
  EXPECT_EQ(send("GET", "/second"), "298 second");
  EXPECT_EQ(send("GET", "/none"), "404 {\"error\":\"not_found\"}");
  service.set_default_reply(Reply::text(418, "teapot"));
  EXPECT_EQ(send("GET", "/none"), "418 teapot");
  EXPECT_EQ(service.queued("POST", "/q"), 0u);
  // Includes the request with the query and the one a handler answered, but not the GET.
  EXPECT_EQ(service.requests_to("POST", "/q").size(), 3u);
}

TEST(ServiceDouble, AnswersExpectContinueBeforeTheBody) {
  ServiceDouble service;
  RawClient client(service.port());
  // Sends the head alone. A double that waited for the body before answering would leave both
  // sides waiting.
  client.send("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // Compares everything read, so the interim answer must come without a final reply attached.
  EXPECT_EQ(client.read(5s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("abc");
  ASSERT_TRUE(service.wait_for_requests(1, 5s));
  EXPECT_EQ(service.requests()[0].body, "abc");
}

TEST(ServiceDouble, StreamsABodyFromAFileAndKeepsNoBodyStatusesEmpty) {
  ServiceDouble service;
  TempDir dir;
  std::string content(700 * 1024, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with blocks of a
  // power-of-two size, and a lost or repeated block changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  write_file(dir / "payload.bin", content);
  Reply file_reply;
  file_reply.body_file = dir / "payload.bin";
  service.enqueue("GET", "/f", file_reply);
  Reply no_content = Reply::text(204, "ignored");
  service.enqueue("GET", "/n", no_content);

  const auto got = http_send(request_to("GET", service.url("/f")));
  ASSERT_TRUE(got) << got.error();
  // Compared inside EXPECT_TRUE so that a failure does not print 700 KiB twice.
  EXPECT_TRUE(got->body == content);

  RawClient client(service.port());
  // Asks for a close so that the read below ends with the connection.
  client.send("GET /n HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string wire = client.read(5s);
  EXPECT_TRUE(client.closed());
  // The exact bytes show that neither the scripted text "ignored" nor a Content-Length goes out
  // with a 204.
  EXPECT_EQ(wire, "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
}

TEST(ServiceDouble, ScriptRepliesFromJson) {
  // Covers both body forms, "json" and "body", along with headers given as pairs, chunking and a
  // default for paths without a route.
  const json script = {
      {"default", {{"status", 410}, {"body", "gone"}}},
      {"routes",
       {{{"method", "POST"},
         {"path", "/s"},
         {"replies",
          {{{"status", 401}, {"json", {{"error", "nope"}}}},
           {{"status", 200},
            {"headers", json::array({json::array({"X-A", "1"})})},
            {"body", "abc"},
            {"chunked", true},
            {"chunk_bytes", 1}}}}}}},
  };
  ServiceDouble service;
  const auto loaded = load_script(service, script);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(service.queued("POST", "/s"), 2u);
  const auto first = http_send(request_to("POST", service.url("/s")));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 401);
  EXPECT_EQ(first->body, R"({"error":"nope"})");
  const auto second = http_send(request_to("POST", service.url("/s")));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->body, "abc");
  // The script says "X-A", while the HTTP client hands names back in lower case. The scripted
  // header comes first in the reply.
  EXPECT_EQ(second->headers.front(), (std::pair<std::string, std::string>{"x-a", "1"}));
  const auto fallback = http_send(request_to("GET", service.url("/zzz")));
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->status, 410);

  // In turn: a script that is not an object, a route with nothing but a path, a status given as
  // text, and a header without a value. Each must come back as an error, not an exception.
  for (const json& bad : {json::array(), json{{"routes", {{{"path", "/x"}}}}},
                          json{{"routes", {{{"path", "/x"}, {"replies", {{{"status", "two hundred"}}}}}}}},
                          json{{"default", {{"headers", {{"only-name"}}}}}}}) {
    EXPECT_FALSE(load_script(service, bad)) << bad.dump();
  }
}

// Runs the double as a program of its own, with files as the only link to the test: the script
// goes in, and the port and the record come out.
TEST(ServiceDoubleProgram, ServesAScriptRecordsRequestsAndStopsOnSigterm) {
  TempDir dir;
  write_file(
      dir / "script.json",
      R"({"routes": [{"method": "POST", "path": "/p", "replies": [{"status": 202, "json": {"queued": true}}]}]})");
  platform::SpawnOptions options;
  options.program = std::filesystem::path(QFH_TEST_BINARY_DIR) / "service-double";
  options.args = {"--port-file", (dir / "port").string(),        "--script", (dir / "script.json").string(),
                  "--record",    (dir / "record.jsonl").string()};
  auto child = platform::spawn(options);
  ASSERT_TRUE(child) << child.error();
  // The child writes its port once it has one, so the test polls for the file's content before
  // connecting.
  test::wait_until([&] { return !read_file(dir / "port").empty(); });
  const std::string port_text = read_file(dir / "port");
  // The result of the wait is not looked at, so a child that never wrote its port is caught here,
  // before stoi would throw on an empty string.
  ASSERT_FALSE(port_text.empty());
  const int port = std::stoi(port_text);
  EXPECT_NE(port, 19101);

  HttpRequest request = request_to("POST", "http://127.0.0.1:" + std::to_string(port) + "/p");
  request.headers = {{"x-one", "1"}};
  request.body = "{\"a\":1}";
  const auto got = http_send(request);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 202);
  EXPECT_EQ(got->body, R"({"queued":true})");

  ::kill(child->pid(), SIGTERM);
  const auto code = child->wait();
  ASSERT_TRUE(code);
  // Zero means the program handled the signal and left in order; it did not die from it.
  EXPECT_EQ(*code, 0);
  const std::string out = platform::read_fd_to_end(child->take_stdout_fd());
  // The port is all that may appear on standard output, in the same bytes as in the port file.
  EXPECT_EQ(out, port_text);
  platform::read_fd_to_end(child->take_stderr_fd());

  // Parses the whole file as one value, so a second recorded request would make this throw.
  const json line = json::parse(read_file(dir / "record.jsonl"));
  EXPECT_EQ(line["request_line"], "POST /p HTTP/1.1");
  EXPECT_EQ(line["body"], "{\"a\":1}");
  // The body is recorded twice, as text and as base64; its 7 bytes give 12 characters ending in
  // "==".
  EXPECT_EQ(line["body_base64"], "eyJhIjoxfQ==");
  EXPECT_EQ(line["connection"], 1);
  bool saw_header = false;
  // Searches for the header instead of comparing the list, because the HTTP client sends headers
  // of its own as well.
  for (const auto& h : line["headers"]) saw_header |= h == json::array({"x-one", "1"});
  EXPECT_TRUE(saw_header) << line.dump();
}

}  // namespace
}  // namespace qfh::test
