/*
 * Sends one HTTP request through libcurl and returns the whole answer or an error text. The public
 * send functions all end in perform, which checks the headers, sets up a new easy handle and
 * blocks until the transfer ends. While it runs, libcurl calls the header, body, progress and read
 * callbacks, which share state kept on perform's stack. A callback can only tell libcurl to abort,
 * so it first sets a flag there, and perform reads those flags before libcurl's own result code to
 * pick the error. A request with an authorization header must go to https or a loopback host, and
 * its redirects are not followed.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "build_settings.h"

namespace qfh {

namespace {

constexpr std::string_view kHeaderValueInvalid = "header_value_invalid";
// 131072 bytes, used as the receive buffer when a sink is given and as the upload buffer for a
// body file.
constexpr long kStreamBufferBytes = 128 * 1024;
constexpr long kMaxRedirects = 10;
// Space and tab around a header's value, and the line's own end.
constexpr std::string_view kHeaderBlank = " \t\r\n";

// Both perform and check_origin_secure call this before using libcurl. call_once makes concurrent
// first callers wait until the one initialisation is done.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Covers CR, LF, NUL and also tab (0x09), so a value that passes cannot start a header line of its
// own. Bytes from 0x80 up are not control characters here.
bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 0x61. The neighbours stay
  // outside the range: '[' becomes '{' and '@' becomes '`'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equals_ascii_ci(h.first, name); });
}

bool is_loopback_host(std::string host) {
  if (equals_ascii_ci(host, "localhost")) return true;
  // A URL writes an IPv6 host as "[::1]", but inet_pton accepts only the bare "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Reads a body file with pread, so libcurl may rewind it (a resent request).
struct FileReader {
  // Borrowed from the request, which must outlive the transfer.
  const HttpBodyFile* file = nullptr;
  std::uint64_t pos = 0;  // bytes of the body already handed over
  bool failed = false;
};

// libcurl's read callback. A short read is fine because libcurl asks again; returning 0 ends the
// body.
std::size_t read_body_file(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<FileReader*>(user);
  // Cannot wrap below zero: each read is capped by what is left, and seek_body_file refuses an
  // offset beyond the size. With size 10 and pos 8, at most 2 bytes are read, even if the file
  // goes on after the body's range.
  const std::uint64_t left = r->file->size - r->pos;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t got = ::pread(r->file->fd, buffer, want, static_cast<off_t>(r->file->offset + r->pos));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes here means the file ended before the size already given to libcurl, so the
    // request is aborted rather than sent short.
    if (got <= 0) {  // an error, or the file shrank under us
      r->failed = true;
      return CURL_READFUNC_ABORT;
    }
    r->pos += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

// Only moves pos, as each pread computes its own file offset. An offset equal to the size is
// allowed; the next read then returns 0.
int seek_body_file(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<FileReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r->file->size)
    return CURL_SEEKFUNC_CANTSEEK;
  r->pos = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// These deleters let every early return in perform release what libcurl allocated.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// State of one transfer, shared by the callbacks and perform. The pointers are borrowed and must
// stay valid until perform returns.
struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;  // null: the body is collected
  const HeadFn* on_head = nullptr;
  bool follow_redirects = false;
  bool head_done = false;
  bool head_only = false;  // a HEAD request: a declared length is not a body
  // 0 means no cap.
  std::uint64_t max_body_bytes = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool sink_refused = false;
  const std::function<void()>* on_sent = nullptr;
  bool sent_told = false;
  curl_off_t upload_total = 0;  // the body's size as libcurl counts it; 0: none
  curl_off_t uploaded = 0;
  HttpResponse response;

  // Also true for a request without a body, where both counts are 0.
  bool body_went_out() const { return uploaded >= upload_total; }

  // Reached from on_progress and again after the transfer. The flag is set before the call, so a
  // callback that throws is not called a second time.
  void tell_sent() {
    if (on_sent == nullptr || sent_told) return;
    sent_told = true;
    try {
      (*on_sent)();
    } catch (...) {
      // Nothing may cross libcurl's frames; the request goes on.
    }
  }
};

// Keeps the highest counts seen, for perform's last check. A request without a body has a total of
// 0 and is therefore not reported here but after the transfer. Returning 0 lets the transfer
// continue.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  t->upload_total = std::max(t->upload_total, upload_total);
  t->uploaded = std::max(t->uploaded, uploaded);
  if (upload_total > 0 && uploaded >= upload_total) t->tell_sent();
  return 0;
}

// Calls the head callback once, at the end of the final answer's header block, then
// refuses a declared length beyond the cap (so the caller has seen the status first).
bool deliver_head(Transfer* t) {
  // on_header, on_body and perform all call this, so later calls must do nothing.
  if (t->head_done) return true;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // interim answer
  if (t->follow_redirects && status >= 300 && status < 400 && has_header(t->response.headers, "location"))
    return true;  // followed
  t->head_done = true;
  HttpHead head;
  head.status = static_cast<std::uint16_t>(status);
  head.headers = &t->response.headers;
  // libcurl reports an unknown length as -1, in which case declared_length stays unset.
  curl_off_t length = -1;
  if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    head.declared_length = static_cast<std::uint64_t>(length);
  if (t->on_head != nullptr && !(*t->on_head)(head)) {
    t->sink_refused = true;
    return false;
  }
  // These answers may declare a length without sending a body. A HEAD answer declaring 5000000
  // bytes thus passes a cap of 1000.
  const bool bodiless = t->head_only || status == 204 || status == 304;
  if (t->max_body_bytes != 0 && !bodiless && head.declared_length && *head.declared_length > t->max_body_bytes) {
    t->too_large = true;
    return false;
  }
  return true;
}

// libcurl passes one complete header line per call. Any return value other than the line's size
// aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    if (!deliver_head(t)) return 0;
  } else if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx or a followed redirect): keep only the last one's headers.
    t->response.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    // "Content-Type: text/html\r\n" is stored as "content-type" and "text/html". Repeated names
    // stay separate entries, in order of arrival.
    t->response.headers.emplace_back(ascii_lower(line.substr(0, colon)),
                                     trim_ascii(line.substr(colon + 1), kHeaderBlank));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!deliver_head(t)) return 0;
  // Counted before the bytes are passed on, so nothing beyond the cap is kept: with a cap of 100
  // and 90 received, a piece of 20 makes 110 and is dropped whole.
  t->received += n;
  if (t->max_body_bytes != 0 && t->received > t->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // The sink gets only the bodies of 2xx answers. Any other body is collected in the response, so
  // a streaming caller can still read an error text.
  if (t->sink != nullptr && status >= 200 && status < 300) {
    if (!(*t->sink)(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

Result<HttpResponse> perform(const HttpRequest& request, const BodySink* sink, const HeadFn* on_head) {
  // Both checks come before any handle exists, so a refused request sends nothing.
  if (auto ok = check_header_values(request.headers); !ok) return std::unexpected(ok.error());
  const bool carries_token = has_header(request.headers, "authorization");
  if (carries_token) {
    if (auto ok = check_origin_secure(request.url); !ok) return std::unexpected(ok.error());
  }

  ensure_curl_global();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("curl_easy_init failed");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_line = [&](const std::string& line) -> bool {
    // Append returns the list's head, usually the same pointer as before. It must be released
    // before the reset, which would otherwise free the list still in use. On failure the old list
    // stays owned and is freed as usual.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)header_list.release();
    header_list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // libcurl reads "Name:" as "drop this header"; "Name;" sends it with an empty value.
    const bool blank = value.find_first_not_of(" \t") == std::string::npos;
    if (!add_line(blank ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  // Never wait for 100-continue, and never label a body the caller did not label.
  if (!has_header(request.headers, "expect") && !add_line("Expect:")) return fail("out of memory");
  // A form carries libcurl's multipart content type with its boundary.
  const bool form = request.body_file && request.body_file->form;
  // "Content-Type:" removes the form type libcurl would otherwise add to a POST by itself.
  if (!form && !has_header(request.headers, "content-type") && !add_line("Content-Type:"))
    return fail("out of memory");

  Transfer transfer;
  transfer.easy = h;
  transfer.sink = sink;
  transfer.on_head = on_head;
  // Must match the condition that sets FOLLOWLOCATION below. If this were true while libcurl does
  // not follow, deliver_head would hold back a 3xx head waiting for an answer that does not come.
  transfer.follow_redirects = request.follow_redirects && !carries_token;
  transfer.max_body_bytes = request.max_body_bytes;
  transfer.head_only = request.method == "HEAD";
  if (request.on_sent) {
    transfer.on_sent = &request.on_sent;
    // libcurl leaves the progress callback off unless this is set to 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }

  std::array<char, CURL_ERROR_SIZE> error_text{};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The path goes out as the caller judged it: no dot segment is resolved away.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Other schemes libcurl may support, such as file, are refused.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!build::kTlsCaFile.empty()) {
    // The build's CA file is then the only trust anchor.
    static const std::string ca_file(build::kTlsCaFile);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (on_head != nullptr) {
    // A proxy's answer to CONNECT is not the answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Leaves any content encoding in place, so the bytes handed on agree with the headers the head
    // callback saw.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  // A refused time-out would leave the request without one.
  if (const CURLcode bad = curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.timeout_secs));
      bad != CURLE_OK)
    return fail(curl_easy_strerror(bad));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (sink != nullptr) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kStreamBufferBytes);
  // Redirects may lead only to https, even when the first URL was http. More than ten make the
  // transfer fail.
  if (request.follow_redirects && !carries_token) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }

  // Declared before mime, which holds a pointer to it and so is destroyed first.
  FileReader reader;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // A body file takes precedence over request.body when both are set.
  if (request.body_file) {
    reader.file = &*request.body_file;
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kStreamBufferBytes);
    const auto size = static_cast<curl_off_t>(request.body_file->size);
    if (form) {
      const HttpFormPart& spec = *request.body_file->form;
      mime.reset(curl_mime_init(h));
      curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
      if (part == nullptr || curl_mime_name(part, spec.name.c_str()) != CURLE_OK ||
          curl_mime_filename(part, spec.file_name.c_str()) != CURLE_OK ||
          curl_mime_type(part, spec.content_type.c_str()) != CURLE_OK ||
          curl_mime_data_cb(part, size, read_body_file, seek_body_file, nullptr, &reader) != CURLE_OK)
        return fail("out of memory");
      // The handle only borrows the form; mime still owns it and must live through the transfer.
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body_file);
      curl_easy_setopt(h, CURLOPT_READDATA, &reader);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body_file);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &reader);
    }
    // Changes only the method name: a PUT still uses the POST upload set up above.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    // The explicit size lets a body contain NUL bytes. libcurl does not copy the data, so
    // request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // An empty POST: "Content-Length: 0", no content type.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    // Any other method without a body, such as DELETE, runs like a GET under another name.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Blocks until the transfer ends; all the callbacks run inside this call.
  const CURLcode code = curl_easy_perform(h);
  {
    // An answer that came while the body was still going out does not make it sent.
    long answered = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answered);
    curl_off_t declared = 0;
    curl_off_t uploaded = 0;
    // The progress callback may not have run after the last bytes went out, so the final counts
    // are merged in. If 400 of 1000 bytes were sent when the answer came, on_sent is not called.
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &declared) == CURLE_OK)
      transfer.upload_total = std::max(transfer.upload_total, declared);
    if (curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK)
      transfer.uploaded = std::max(transfer.uploaded, uploaded);
    if (answered != 0 && transfer.body_went_out()) transfer.tell_sent();
  }
  // Tested before the result code, because a callback's refusal reaches perform only as a general
  // write error.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    // Without a finished head there is no final status to keep, so the error is returned even if
    // the caller asked to keep it.
    if (!request.keep_status_over_cap || !transfer.head_done) return fail(std::string(kReplyTooLarge));
    // The status and headers arrived whole; what was read of the body is dropped.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<std::uint16_t>(status);
    transfer.response.body.clear();
    transfer.response.body.shrink_to_fit();
    transfer.response.body_over_cap = true;
    return std::move(transfer.response);
  }
  if (transfer.sink_refused) return fail("download_aborted");
  if (reader.failed) return fail("request_body_read_failed");
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    // Status 0 means no answer had begun. Only callers with a head callback get this separate
    // error.
    if (on_head != nullptr && code == CURLE_OPERATION_TIMEDOUT && status == 0)
      return fail(std::string(kTimeoutBeforeAnswer));
    // The buffer holds details of this failure when libcurl wrote any; otherwise its general text
    // for the code is used.
    if (error_text[0] != '\0') return fail(error_text.data());
    return fail(curl_easy_strerror(code));
  }
  // A 3xx with a location that was not followed after all.
  if (!deliver_head(&transfer))
    return fail(std::string(transfer.too_large ? kReplyTooLarge : "download_aborted"));
  transfer.response.status = static_cast<std::uint16_t>(status);
  return std::move(transfer.response);
}

}  // namespace

// One bad entry refuses the whole list. A name must be a non-empty token, while an empty value
// passes.
Status check_header_values(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return fail(std::string(kHeaderValueInvalid));
    for (unsigned char c : name)
      if (!is_token_char(c)) return fail(std::string(kHeaderValueInvalid));
    for (unsigned char c : value)
      if (is_control(c)) return fail(std::string(kHeaderValueInvalid));
  }
  return {};
}

// Every failure, including a URL that cannot be parsed or has no scheme, gives the same error. The
// URL is split by libcurl's own parser, the library that will also send the request.
Status check_origin_secure(std::string_view url) {
  ensure_curl_global();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return fail(std::string(kOriginInsecure));
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return fail(std::string(kOriginInsecure));
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    // A missing part becomes "", which matches no accepted scheme or host. The text belongs to
    // libcurl, so it is copied and then released with curl_free.
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  const std::string scheme = ascii_lower(part(CURLUPART_SCHEME));
  if (scheme == "https") return {};
  if (scheme == "http" && is_loopback_host(part(CURLUPART_HOST))) return {};
  return fail(std::string(kOriginInsecure));
}

Result<HttpResponse> http_send(const HttpRequest& request) {
  return perform(request, nullptr, nullptr);
}

Result<HttpResponse> http_send_streaming(const HttpRequest& request, const BodySink& sink) {
  return perform(request, &sink, nullptr);
}

Result<HttpResponse> http_send_streaming(const HttpRequest& request, const BodySink& sink,
                                         const HeadFn& on_head) {
  // An empty callback becomes null, so the call behaves exactly like the overload without one,
  // including content decoding and time-out errors.
  return perform(request, &sink, on_head ? &on_head : nullptr);
}

}  // namespace qfh
