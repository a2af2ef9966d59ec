#pragma once
// A loopback HTTP/1.1 server for tests: scripted replies per method and path, a
// chain of fallback handlers (where a stateful model plugs in), and a record of
// every connection and every request exactly as it arrived.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qfh::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::uint64_t connection = 0;  // 1 for the first connection accepted, and so on
  std::string raw_head;          // request line and header lines up to the blank line, as received
  std::string request_line;      // "POST /node/v1/worker/claim HTTP/1.1"
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without its query
  std::string version;
  Headers headers;   // arrival order, duplicates kept; value without leading blanks
  std::string body;  // payload bytes; a chunked body decoded; empty when bodies are discarded
  std::uint64_t body_bytes = 0;  // payload bytes received, kept or discarded
  bool chunked = false;

  // The first value of a header (name compared ignoring ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // Header names in arrival order, lower-cased.
  std::vector<std::string> header_names() const;
};

// One scripted answer and how to deliver it.
struct Reply {
  int status = 200;
  Headers headers;  // sent in this order before the framing header
  std::string body;
  std::optional<std::filesystem::path> body_file;  // body streamed from a file instead
  bool chunked = false;                            // Transfer-Encoding: chunked
  std::size_t chunk_bytes = 16;                    // payload bytes per chunk
  std::optional<std::uint64_t> declared_length;    // Content-Length to announce; a longer one than
                                                   // the body sent gives a short body, then close
  std::chrono::milliseconds stall{0};              // wait this long before the status line
  std::optional<std::uint64_t> close_after_bytes;  // close after this many body bytes on the wire
  bool hang = false;                               // never answer; hold the connection until stop
  bool honour_range = false;                       // a body_file answers "Range: bytes=N-" with 206
  bool endless = false;  // `body` sent again and again until the peer goes or the double stops
  // Answered as soon as the head is in, the request body left unread, then the connection
  // is closed (what comes after is drained, never read as a request). Scripted replies only.
  bool before_body = false;

  static Reply json(int status, const nlohmann::json& value);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply empty(int status);
};

// A fallback answer for requests no scripted reply matches; nullopt passes to the next.
using Handler = std::function<std::optional<Reply>(const RecordedRequest&)>;

// A byte stream over one accepted socket. Plain TCP here; a TLS form wraps the same socket.
class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read into buf; 0 at end of stream, negative on error.
  virtual long read_some(char* buf, std::size_t len) = 0;
  virtual bool write_all(std::string_view bytes) = 0;
};
// Makes the stream for an accepted socket (a TLS form does its handshake here);
// nullptr drops the connection. The socket stays owned by the double.
using StreamFactory = std::function<std::unique_ptr<Stream>(int fd)>;

class ServiceDouble {
 public:
  struct Options {
    StreamFactory stream_factory;  // empty: plain TCP
    std::string scheme = "http";   // what origin() reports
    // Answers CONNECT with 200 and then serves the tunnel through `tunnel_factory`
    // (a TLS stream, say); the CONNECT request is recorded like any other.
    bool connect_proxy = false;
    StreamFactory tunnel_factory;
    // Request bodies are read and dropped, not recorded (only their size is): for
    // large uploads. Routes then see an empty body.
    bool discard_bodies = false;
  };

  ServiceDouble();
  explicit ServiceDouble(Options options);
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:PORT"
  std::string url(std::string_view path) const;

  // Queues a reply for one method and path (the target without its query).
  void enqueue(std::string method, std::string path, Reply reply);
  std::size_t queued(std::string_view method, std::string_view path) const;
  // The answer when nothing is queued and no handler answers (404 JSON by default).
  void set_default_reply(Reply reply);
  // Consulted in the order added, one call at a time, when no scripted reply is queued.
  void add_handler(Handler handler);
  // Called once per request right after it is recorded, one call at a time.
  void set_request_observer(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t request_count() const;
  std::size_t connection_count() const;
  // True once at least n requests were recorded; false after the time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_record();

 private:
  struct Connection {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };

  void accept_loop();
  void serve(Connection* connection, std::uint64_t id);
  Reply choose_reply(const RecordedRequest& request);
  std::optional<Reply> take_reply_before_body(const RecordedRequest& request);
  bool wait_unless_stopping(std::chrono::milliseconds duration);
  void wait_until_stopping();
  void reap_finished();

  Options options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::list<Connection> connections_;
  std::uint64_t connections_accepted_ = 0;
  std::vector<RecordedRequest> record_;
  std::map<std::string, std::deque<Reply>> scripted_;
  Reply default_reply_;

  std::mutex handler_mutex_;  // handlers and the observer run one at a time
  std::vector<Handler> handlers_;
  std::function<void(const RecordedRequest&)> observer_;
};

// Builds a reply from its JSON description:
// {"status", "headers": [[name, value], ...], "body": text | "json": value, "body_file",
//  "chunked", "chunk_bytes", "content_length", "stall_ms", "close_after_bytes", "hang", "honour_range",
//  "endless", "before_body"}.
Result<Reply> reply_from_json(const nlohmann::json& spec);

// Loads a script: {"default": reply, "routes": [{"method", "path", "replies": [reply, ...]}]}.
Status load_script(ServiceDouble& service, const nlohmann::json& script);

// The request as one JSON object (body as text when it is UTF-8, always as Base64).
nlohmann::json request_to_json(const RecordedRequest& request);

}  // namespace qfh::test
