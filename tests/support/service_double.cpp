/*
 * Runs a small HTTP/1.1 server on a loopback port that records what it receives and answers as
 * scripted. An acceptor thread starts one thread per connection, and serve() loops there: read the
 * head and body, record the request, call the observer, choose a reply, write it. A reply comes
 * from the route's queue, else from a handler, else from the default. mutex_ guards queues,
 * record, connections and the stopping flag. handler_mutex_ is held while handlers and the
 * observer run, so these run one at a time across connections, without mutex_ held. The functions
 * at the end turn JSON scripts into replies and recorded requests into JSON.
 */
#include "support/service_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "base/text.h"

namespace qfh::test {

namespace {

// Checked before each further read, so a head or line that is still incomplete beyond this size
// ends the reading.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kFileChunkBytes = 256 * 1024;
constexpr std::uint16_t kReservedPort = 19101;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool same_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_ci(h.first, name); });
}

// Queues are keyed as "POST /path". parse_head cuts the query off the path, so a path scripted
// with a "?" would match no request.
std::string route_key(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

std::string reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// For these statuses the response has no body, so serve() leaves out both the length headers and
// the payload.
bool has_no_body(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Does not own the descriptor: serve() closes it after the stream is gone.
class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  long read_some(char* buf, std::size_t len) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, len, 0);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }
  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an error return, where SIGPIPE would by default
      // end the whole process. send may take only part of the bytes, hence the loop.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

// Buffered reading of one connection's requests.
class RequestReader {
 public:
  // Bytes read past the current message stay in buffer_ for the next call, so one reader has to
  // serve all requests on a stream. The stream must outlive it.
  explicit RequestReader(Stream& stream) : stream_(stream) {}

  // The head up to and including the blank line; nullopt at end of stream or when too long.
  std::optional<std::string> read_head() {
    for (;;) {
      if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        return head;
      }
      if (buffer_.size() > kMaxHeadBytes || !fill()) return std::nullopt;
    }
  }

  std::optional<std::string> read_exact(std::uint64_t count) {
    // When the stream ends early, the bytes read so far stay in the buffer and the caller gets
    // nullopt.
    while (buffer_.size() < count)
      if (!fill()) return std::nullopt;
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
  }

  // Reads and drops `count` bytes; false when the stream ends first.
  bool discard_exact(std::uint64_t count) {
    // Buffered bytes go first and the rest is read straight from the stream. With 100 to drop and
    // 30 buffered, 70 are read, and no read asks for more than is left, so the next request is not
    // touched.
    const std::uint64_t held = std::min<std::uint64_t>(count, buffer_.size());
    buffer_.erase(0, held);
    count -= held;
    char chunk[64 * 1024];
    while (count > 0) {
      const long n = stream_.read_some(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof chunk)));
      if (n <= 0) return false;
      count -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

  std::optional<std::string> read_line() {
    for (;;) {
      if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      if (buffer_.size() > kMaxHeadBytes || !fill()) return std::nullopt;
    }
  }

  // Decodes a chunked body; trailer lines are read and dropped. With `keep` false
  // the payload is dropped too and only counted in `bytes`.
  std::optional<std::string> read_chunked(std::uint64_t& bytes, bool keep = true) {
    std::string body;
    bytes = 0;
    for (;;) {
      auto size_line = read_line();
      if (!size_line) return std::nullopt;
      // Drops a chunk extension: "1a;x=1" leaves "1a", which is 26 bytes.
      const std::string digits = size_line->substr(0, size_line->find(';'));
      std::uint64_t size = 0;
      try {
        std::size_t used = 0;
        size = std::stoull(digits, &used, 16);
        if (used == 0) return std::nullopt;
      } catch (const std::exception&) {
        // stoull throws when there are no digits or the number is too large, and both count as a
        // broken body.
        return std::nullopt;
      }
      // The last chunk has no data. Its closing blank line is taken by the trailer loop below, so
      // it skips the two-byte read.
      if (size == 0) break;
      if (keep) {
        auto chunk = read_exact(size);
        if (!chunk) return std::nullopt;
        body += *chunk;
      } else if (!discard_exact(size)) {
        return std::nullopt;
      }
      // Takes the line break that follows each chunk's data, or the next size line would come out
      // empty.
      if (!read_exact(2)) return std::nullopt;
      bytes += size;
    }
    for (;;) {
      auto trailer = read_line();
      if (!trailer) return std::nullopt;
      // With `keep` false this returns an empty string, so callers tell success from failure by
      // has_value(), not by the content.
      if (trailer->empty()) return body;
    }
  }

 private:
  bool fill() {
    char chunk[16 * 1024];
    const long n = stream_.read_some(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  Stream& stream_;
  std::string buffer_;
};

// Expects a head from read_head, which holds at least one line break. "GET /a?b=1 HTTP/1.1" gives
// method GET, target "/a?b=1", version "HTTP/1.1" and path "/a". Headers keep their order,
// spelling and duplicates, so tests can check what was really sent.
void parse_head(const std::string& head, RecordedRequest& request) {
  request.raw_head = head;
  std::size_t pos = head.find("\r\n");
  request.request_line = head.substr(0, pos);
  const std::string& line = request.request_line;
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  request.method = line.substr(0, sp1);
  // Without a second space the count becomes very large and substr takes the rest of the line.
  if (sp1 != std::string::npos) request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (sp2 != std::string::npos) request.version = line.substr(sp2 + 1);
  request.path = request.target.substr(0, request.target.find('?'));
  pos += 2;
  while (pos < head.size()) {
    const auto end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string header_line = head.substr(pos, end - pos);
    const auto colon = header_line.find(':');
    // A line without a colon is kept as a name with an empty value.
    std::string name = header_line.substr(0, colon);
    std::string value;
    if (colon != std::string::npos) {
      value = header_line.substr(colon + 1);
      // Only leading spaces and tabs are removed. A value made of nothing else becomes empty.
      value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size()
                                                                         : value.find_first_not_of(" \t"));
    }
    request.headers.emplace_back(std::move(name), std::move(value));
    pos = end + 2;
  }
}

std::string base64(std::string_view bytes) {
  // Each started group of three bytes becomes four characters: 4 bytes make (4 + 2) / 3 = 2 groups
  // and so 8 characters. EVP_EncodeBlock also writes a terminating zero, which lands on the
  // string's own.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Sends a body, counting wire bytes against a close-after limit. False: stop and close.
class BodyWriter {
 public:
  BodyWriter(Stream& stream, std::optional<std::uint64_t> limit) : stream_(stream), limit_(limit) {}
  bool write(std::string_view bytes) {
    if (limit_) {
      // sent_ stays below the limit until write returns false, so this cannot wrap as long as the
      // caller stops then. With a limit of 10 and two writes of 6, the second sends 4 and returns
      // false. Reaching the limit exactly also returns false.
      const std::uint64_t room = *limit_ - sent_;
      if (bytes.size() >= room) {
        stream_.write_all(bytes.substr(0, room));
        sent_ = *limit_;
        return false;
      }
    }
    sent_ += bytes.size();
    return stream_.write_all(bytes);
  }

 private:
  Stream& stream_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t sent_ = 0;
};

}  // namespace

// ---- RecordedRequest -----------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The first of several headers with this name wins; header_count tells whether there are more.
  for (const auto& [n, v] : headers)
    if (same_ci(n, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_ci(h.first, name); }));
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(lowered(h.first));
  return names;
}

// ---- Reply -----------------------------------------------------------------------------

Reply Reply::json(int status, const nlohmann::json& value) {
  return text(status, value.dump(), "application/json");
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  reply.body = std::move(body);
  return reply;
}

Reply Reply::empty(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

// ---- ServiceDouble -----------------------------------------------------------------------

ServiceDouble::ServiceDouble() : ServiceDouble(Options{}) {}

ServiceDouble::ServiceDouble(Options options)
    : options_(std::move(options)), default_reply_(Reply::json(404, {{"error", "not_found"}})) {
  // Without a factory the connections speak plain TCP. A caller's factory can put another protocol
  // on the accepted descriptor.
  if (!options_.stream_factory) {
    options_.stream_factory = [](int fd) -> std::unique_ptr<Stream> {
      return std::make_unique<PlainStream>(fd);
    };
  }
  for (int attempt = 0; attempt < 10 && port_ == 0; ++attempt) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("service double: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, and getsockname then tells which.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error(std::string("service double: cannot listen: ") + std::strerror(errno));
    port_ = ntohs(addr.sin_port);
    // This port is given back when the system happens to pick it. Setting port_ to 0 makes the
    // loop try again, up to ten times in all.
    if (port_ == kReservedPort) {
      ::close(listen_fd_);
      port_ = 0;
    }
  }
  if (port_ == 0) throw std::runtime_error("service double: no port");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::runtime_error("service double: eventfd failed");
  // Started last, because the thread uses both descriptors. The socket already listens, so a
  // client can connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ServiceDouble::~ServiceDouble() {
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that accept_loop takes to add a connection: a new one is either in
    // the list and shut down here, or sees the flag and is closed there.
    stopping_ = true;
    // shutdown wakes a thread blocked in a read or write but leaves the descriptor open, since its
    // serving thread closes it.
    for (auto& c : connections_)
      if (!c.done && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  // Wakes the replies that hang or stall; the eventfd write after it wakes the acceptor out of
  // poll.
  changed_.notify_all();
  const std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  // The joins after this take no lock, because each serving thread still needs mutex_ to mark
  // itself done.
  acceptor_.join();
  // No new connection can appear now; join what is left.
  for (auto& c : connections_)
    if (c.thread.joinable()) c.thread.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string ServiceDouble::origin() const {
  return options_.scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::string ServiceDouble::url(std::string_view path) const {
  return origin() + std::string(path);
}

void ServiceDouble::enqueue(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  // Replies for one route are used in the order they were added, one per request.
  scripted_[route_key(method, path)].push_back(std::move(reply));
}

std::size_t ServiceDouble::queued(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  const auto it = scripted_.find(route_key(method, path));
  return it == scripted_.end() ? 0 : it->second.size();
}

void ServiceDouble::set_default_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

void ServiceDouble::add_handler(Handler handler) {
  std::lock_guard lock(handler_mutex_);
  handlers_.push_back(std::move(handler));
}

void ServiceDouble::set_request_observer(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(handler_mutex_);
  observer_ = std::move(observer);
}

std::vector<RecordedRequest> ServiceDouble::requests() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::vector<RecordedRequest> ServiceDouble::requests_to(std::string_view method,
                                                        std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : record_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t ServiceDouble::request_count() const {
  std::lock_guard lock(mutex_);
  return record_.size();
}

std::size_t ServiceDouble::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_accepted_;
}

bool ServiceDouble::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts requests since the last clear_record, including those already there when the wait
  // begins.
  return changed_.wait_for(lock, timeout, [&] { return record_.size() >= n; });
}

void ServiceDouble::clear_record() {
  std::lock_guard lock(mutex_);
  record_.clear();
  // Connection numbers start again at 1 for later connections, while one that is still open keeps
  // its old number in new records.
  connections_accepted_ = 0;
}

bool ServiceDouble::wait_unless_stopping(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True when the full duration has passed, false as soon as the service stops. A duration of zero
  // just looks at the flag.
  return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void ServiceDouble::wait_until_stopping() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_; });
}

void ServiceDouble::reap_finished() {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      // A connection is marked done in its thread's last use of mutex_, so joining while holding
      // the lock cannot deadlock.
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServiceDouble::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is looked at first, so a waiting client does not delay the stop.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Turns off the delay that gathers small writes, so short pieces of a reply go out at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Called before the lock is taken, since it locks mutex_ itself.
    reap_finished();
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    const std::uint64_t id = ++connections_accepted_;
    // The serving thread keeps a pointer to this element, so connections_ must be a container that
    // leaves its elements in place when others are added or erased.
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c, id] { serve(&c, id); });
  }
}

Reply ServiceDouble::choose_reply(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    auto it = scripted_.find(route_key(request.method, request.path));
    // A route whose queue has run out is treated like one that was never scripted.
    if (it != scripted_.end() && !it->second.empty()) {
      Reply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
  }
  {
    std::lock_guard lock(handler_mutex_);
    // Handlers are asked in the order they were added, and the first to return a reply ends the
    // search.
    for (const auto& handler : handlers_)
      if (auto reply = handler(request)) return std::move(*reply);
  }
  std::lock_guard lock(mutex_);
  return default_reply_;
}

std::optional<Reply> ServiceDouble::take_reply_before_body(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  auto it = scripted_.find(route_key(request.method, request.path));
  // Only the front of the queue counts: a before_body reply behind an ordinary one waits until
  // that one has been used.
  if (it == scripted_.end() || it->second.empty() || !it->second.front().before_body) return std::nullopt;
  Reply reply = std::move(it->second.front());
  it->second.pop_front();
  return reply;
}

void ServiceDouble::serve(Connection* connection, std::uint64_t id) {
  const int fd = connection->fd;
  std::unique_ptr<Stream> stream = options_.stream_factory(fd);
  // The stream goes first, while its descriptor is still open. Closing and setting fd to -1 happen
  // under one lock, so the destructor cannot shut down a number the system has since given to
  // something else.
  auto finish = [&] {
    stream.reset();
    std::lock_guard lock(mutex_);
    ::close(fd);
    connection->fd = -1;
    connection->done = true;
  };
  if (!stream) return finish();
  std::optional<RequestReader> reader_slot(std::in_place, *stream);

  for (;;) {
    RequestReader& reader = *reader_slot;
    auto head = reader.read_head();
    // A closed connection and an oversized head both end here, without a reply.
    if (!head) break;
    RecordedRequest request;
    request.connection = id;
    parse_head(*head, request);
    if (options_.connect_proxy && request.method == "CONNECT") {
      // A proxy tunnel: record the target, agree, then speak the tunnel's protocol.
      {
        std::lock_guard lock(mutex_);
        record_.push_back(request);
      }
      changed_.notify_all();
      if (!stream->write_all("HTTP/1.1 200 Connection established\r\n\r\n")) break;
      // The reader refers to the old stream, so it is dropped before that stream is replaced.
      // Requests inside the tunnel then pass through this same loop and carry the same connection
      // number.
      reader_slot.reset();
      stream = options_.tunnel_factory ? options_.tunnel_factory(fd) : nullptr;
      if (!stream) break;
      reader_slot.emplace(*stream);
      continue;
    }

    // Answers while the body is still unread, so the record holds the head alone. Of the reply
    // only status, headers and body are used here. The connection has to close afterwards, because
    // the unread body would be taken for the next request's head.
    if (auto early = take_reply_before_body(request)) {
      {
        std::lock_guard lock(mutex_);
        record_.push_back(request);
      }
      changed_.notify_all();
      {
        std::lock_guard lock(handler_mutex_);
        if (observer_) observer_(request);
      }
      std::string out = "HTTP/1.1 " + std::to_string(early->status) + " " + reason_phrase(early->status) + "\r\n";
      for (const auto& [name, value] : early->headers) out += name + ": " + value + "\r\n";
      out += "Content-Length: " + std::to_string(early->body.size()) + "\r\nConnection: close\r\n\r\n";
      out += early->body;
      if (stream->write_all(out)) {
        // Drained until the peer goes, so the close does not reset the answer away.
        ::shutdown(fd, SHUT_WR);
        // The loop ends when the peer closes or the destructor shuts the socket down.
        char sink[16384];
        while (stream->read_some(sink, sizeof sink) > 0) {
        }
      }
      break;
    }

    bool body_ok = true;
    const auto transfer_encoding = request.header("transfer-encoding");
    const auto content_length = request.header("content-length");
    const bool has_body =
        (transfer_encoding && lowered(*transfer_encoding).find("chunked") != std::string::npos) ||
        content_length.has_value();
    // Such a client may hold its body back until it gets this interim answer, and the read below
    // would wait for it.
    if (has_body && same_ci(request.header("expect").value_or(""), "100-continue"))
      stream->write_all("HTTP/1.1 100 Continue\r\n\r\n");
    // Chunked encoding is looked at first, so a Content-Length sent along with it is not used.
    if (transfer_encoding && lowered(*transfer_encoding).find("chunked") != std::string::npos) {
      request.chunked = true;
      auto body = reader.read_chunked(request.body_bytes, !options_.discard_bodies);
      body_ok = body.has_value();
      request.body = body.value_or("");
    } else if (content_length) {
      std::uint64_t length = 0;
      try {
        length = std::stoull(*content_length);
      } catch (const std::exception&) {
        body_ok = false;
      }
      if (options_.discard_bodies) {
        body_ok = body_ok && reader.discard_exact(length);
      } else {
        auto body = body_ok ? reader.read_exact(length) : std::nullopt;
        body_ok = body.has_value();
        request.body = body.value_or("");
      }
      // Stays at its default when the body broke off. For a chunked body the reader counts
      // instead.
      if (body_ok) request.body_bytes = length;
    }

    {
      std::lock_guard lock(mutex_);
      // Recorded before a reply is chosen, so a client that has its answer can already be found in
      // the record. A request with a broken body is recorded too, with an empty body, before the
      // connection closes.
      record_.push_back(request);
    }
    changed_.notify_all();
    {
      std::lock_guard lock(handler_mutex_);
      // Waiters were woken just before, so wait_for_requests can return before the observer has
      // run.
      if (observer_) observer_(request);
    }
    if (!body_ok) break;

    Reply reply = choose_reply(request);
    if (reply.hang) {
      // Keeps the connection open without an answer until the service is destroyed.
      wait_until_stopping();
      break;
    }
    if (reply.stall.count() > 0 && !wait_unless_stopping(reply.stall)) break;

    const bool client_closes = same_ci(request.header("connection").value_or(""), "close");
    // A HEAD request still gets the length headers, just no payload.
    const bool send_body = !has_no_body(reply.status) && request.method != "HEAD";
    std::uint64_t file_size = 0;
    std::ifstream file;
    if (reply.body_file) {
      file.open(*reply.body_file, std::ios::binary);
      std::error_code ec;
      file_size = std::filesystem::file_size(*reply.body_file, ec);
      // "bytes=N-" on a file reply: 206 from N with its Content-Range.
      const std::string range = request.header("range").value_or("");
      // "bytes=" has 6 characters, so more than 7 means at least one between it and the final "-".
      // From "bytes=5-", 8 long, the number taken is "5".
      if (reply.honour_range && range.starts_with("bytes=") && range.ends_with("-") && range.size() > 7) {
        std::uint64_t from = 0;
        try {
          from = std::stoull(range.substr(6, range.size() - 7));
        } catch (const std::exception&) {
          // A number that cannot be read is set to the end, which fails the next test and leaves
          // the whole file as the reply.
          from = file_size;
        }
        if (from < file_size) {
          reply.status = 206;
          // For a file of 100 bytes and a start of 40 this reads "bytes 40-99/100", and the 60
          // bytes from there on are sent.
          reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                          std::to_string(file_size - 1) + "/" +
                                                          std::to_string(file_size));
          file.seekg(static_cast<std::streamoff>(from));
          file_size -= from;
        }
      }
    }
    const std::uint64_t actual = reply.body_file ? file_size : reply.body.size();
    // A script can announce another length than is sent, to act out a body that breaks off.
    const std::uint64_t declared = reply.declared_length.value_or(actual);

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (!has_no_body(reply.status)) {
      // Length headers given by the script take the place of the computed ones.
      if (reply.chunked) {
        if (!has_header(reply.headers, "transfer-encoding")) out += "Transfer-Encoding: chunked\r\n";
      } else if (!has_header(reply.headers, "content-length")) {
        out += "Content-Length: " + std::to_string(declared) + "\r\n";
      }
    }
    if (client_closes && !has_header(reply.headers, "connection")) out += "Connection: close\r\n";
    out += "\r\n";

    // The limit covers the body, chunk size lines included, but not the head, which goes straight
    // to the stream.
    BodyWriter writer(*stream, reply.close_after_bytes);
    bool keep = stream->write_all(out);
    if (keep && send_body) {
      auto payload = [&](std::string_view bytes) -> bool {
        if (!reply.chunked) return writer.write(bytes);
        // At least 1, or the loop would not advance. Ten bytes with a chunk size of 4 go out as
        // chunks of 4, 4 and 2.
        const std::size_t step = std::max<std::size_t>(reply.chunk_bytes, 1);
        for (std::size_t at = 0; at < bytes.size(); at += step) {
          const auto piece = bytes.substr(at, step);
          char size_line[32];
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
          if (!writer.write(size_line) || !writer.write(piece) || !writer.write("\r\n")) return false;
        }
        return true;
      };
      if (reply.body_file) {
        std::string buffer(kFileChunkBytes, '\0');
        while (keep && file) {
          file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          // The last read usually comes up short and ends the stream state, so the count is used
          // before the loop tests the file again.
          const auto got = static_cast<std::size_t>(file.gcount());
          if (got == 0) break;
          keep = payload(std::string_view(buffer.data(), got));
        }
      } else {
        keep = payload(reply.body);
        // Repeats the body until the client goes, the byte limit is reached or the service stops.
        // An empty body is excluded, as it would spin without sending anything.
        while (keep && reply.endless && !reply.body.empty() && wait_unless_stopping(std::chrono::milliseconds(0)))
          keep = payload(reply.body);
      }
      // Sent only after a complete payload, so a cut-off chunked body lacks its end mark and the
      // client can tell.
      if (keep && reply.chunked) keep = writer.write("0\r\n\r\n");
    }
    // The client still waits for the missing bytes, and only closing the connection tells it that
    // none will come.
    const bool short_body = !reply.chunked && send_body && declared > actual;
    const bool reply_closes = [&] {
      for (const auto& [name, value] : reply.headers)
        if (same_ci(name, "connection") && same_ci(value, "close")) return true;
      return false;
    }();
    if (!keep || reply.close_after_bytes || short_body || client_closes || reply_closes) break;
  }
  finish();
}

// ---- scripts ------------------------------------------------------------------------------

Result<Reply> reply_from_json(const nlohmann::json& spec) {
  if (!spec.is_object()) return fail("reply must be an object");
  try {
    Reply reply;
    reply.status = spec.value("status", 200);
    if (auto it = spec.find("headers"); it != spec.end()) {
      // Headers are a list of [name, value] pairs, which keeps their order and allows one name
      // twice.
      for (const auto& pair : *it)
        reply.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    if (auto it = spec.find("json"); it != spec.end()) {
      reply.body = it->dump();
      if (!has_header(reply.headers, "content-type"))
        reply.headers.emplace_back("Content-Type", "application/json");
    }
    // Read after "json", so it replaces that text when a script gives both, while the JSON content
    // type stays.
    if (auto it = spec.find("body"); it != spec.end()) reply.body = it->get<std::string>();
    if (auto it = spec.find("body_file"); it != spec.end()) reply.body_file = it->get<std::string>();
    reply.chunked = spec.value("chunked", false);
    reply.chunk_bytes = spec.value("chunk_bytes", reply.chunk_bytes);
    reply.endless = spec.value("endless", false);
    reply.before_body = spec.value("before_body", false);
    if (auto it = spec.find("content_length"); it != spec.end())
      reply.declared_length = it->get<std::uint64_t>();
    reply.stall = std::chrono::milliseconds(spec.value("stall_ms", 0));
    if (auto it = spec.find("close_after_bytes"); it != spec.end())
      reply.close_after_bytes = it->get<std::uint64_t>();
    reply.hang = spec.value("hang", false);
    reply.honour_range = spec.value("honour_range", false);
    return reply;
  } catch (const nlohmann::json::exception& e) {
    // A missing pair entry or a value of the wrong type throws inside the JSON library and comes
    // back as a failed result.
    return fail(e.what());
  }
}

Status load_script(ServiceDouble& service, const nlohmann::json& script) {
  if (!script.is_object()) return fail("script must be an object");
  try {
    if (auto it = script.find("default"); it != script.end()) {
      auto reply = reply_from_json(*it);
      if (!reply) return fail(reply.error());
      service.set_default_reply(std::move(*reply));
    }
    if (auto it = script.find("routes"); it != script.end()) {
      for (const auto& route : *it) {
        const std::string method = route.value("method", "POST");
        const std::string path = route.at("path").get<std::string>();
        for (const auto& spec : route.at("replies")) {
          auto reply = reply_from_json(spec);
          if (!reply) return fail(reply.error());
          // Added one by one, so replies read before a faulty one stay queued even though the load
          // fails.
          service.enqueue(method, path, std::move(*reply));
        }
      }
    }
    return {};
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

nlohmann::json request_to_json(const RecordedRequest& request) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  nlohmann::json out = {
      {"connection", request.connection},
      {"request_line", request.request_line},
      {"method", request.method},
      {"target", request.target},
      {"path", request.path},
      {"headers", headers},
      {"chunked", request.chunked},
      {"body_base64", base64(request.body)},
      {"body_bytes", request.body_bytes},
  };
  // The text form is added only for valid UTF-8, since dump() by default throws on anything else.
  // The base64 form is there for every body.
  if (qfh::is_valid_utf8(request.body)) out["body"] = request.body;
  return out;
}

}  // namespace qfh::test
