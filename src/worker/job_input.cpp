/*
 * Fetches a claimed job's input over HTTP under its lease headers, either into a new file or into
 * a string, and holds both to kJobInputLimitBytes. The head of the answer arrives first and
 * decides whether the body is wanted or how much room it needs; the chunks then go to a sink that
 * writes or copies them. The file route runs open, write, then finish, and a failed write or close
 * removes the partial file. It also reports the answer's status to the credential records, while
 * the string route hands a failure's status and parsed body back to its caller.
 */
#include "worker/job_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json_members.h"
#include "core/worker_api.h"
#include "identity/renewal.h"
#include "platform/platform.h"
#include "worker/job_api.h"
#include "worker/job_dirs.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// The GET of the job's input under the lease; `reply_cap` 0 where the file it is
// streamed into holds the bound.
Result<HttpRequest> input_request(const json& identity, std::string_view job_id, const HeaderList& lease,
                                  int timeout_secs, std::uint64_t reply_cap) {
  auto request = worker_request(identity, job_api_path(job_id, "input"),
                                {.method = "GET", .timeout_secs = timeout_secs, .reply_cap = reply_cap});
  if (request) request->headers.insert(request->headers.end(), lease.begin(), lease.end());
  return request;
}

// The file steps share this one error text, so a folder, create, write or close failure reads to
// the caller just like an input over the limit.
std::unexpected<std::string> limit_failure() { return fail(std::string(kJobInputTooLarge)); }

std::string http_status_text(std::uint16_t status) { return "input_http_" + std::to_string(status); }

std::unexpected<InputFailure> input_failure(std::string error, std::optional<std::uint16_t> http = std::nullopt,
                                            json body = json::object()) {
  return std::unexpected(InputFailure{std::move(error), http, std::move(body)});
}

}  // namespace

void size_input_buffer(std::string& buffer, std::size_t size) {
  if (size > buffer.capacity()) {
    // A fresh allocation, hinted before any of its pages is touched; the old bytes move over.
    std::string grown;
    grown.reserve(size);
    platform::prefer_huge_pages(grown.data(), grown.capacity());
    // The old content fits, because size exceeds the old capacity here. Bytes after it are not
    // zero-filled, so the caller must write them or cut them off before the string is used.
    grown.resize_and_overwrite(size, [&](char* data, std::size_t) {
      std::memcpy(data, buffer.data(), buffer.size());
      return size;
    });
    buffer = std::move(grown);
    return;
  }
  // Within the capacity the string is resized in place and keeps its leading bytes.
  buffer.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

LimitedInputFile::LimitedInputFile(fs::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}

// Closes the descriptor only; the file stays on disk unless abort removed it.
LimitedInputFile::~LimitedInputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status LimitedInputFile::open() {
  // Never into a linked folder, never through what stands at the name: the file is new.
  if (path_.has_parent_path() && !make_job_dir(path_.parent_path())) return limit_failure();
  auto fd = platform::create_fresh_file(path_, false);
  if (!fd) return limit_failure();
  fd_ = *fd;
  return {};
}

Status LimitedInputFile::write(std::string_view chunk) {
  if (fd_ < 0) return limit_failure();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The sum sticks at the maximum instead of wrapping: with max - 5 bytes counted, a chunk of 10
  // gives max, where plain addition would give 4 and pass the limit test.
  total_ = chunk.size() > max - total_ ? max : total_ + chunk.size();
  // Tested before writing, so no byte of the chunk that crosses the limit reaches the file; a
  // total equal to the limit is accepted.
  if (total_ > limit_) {
    abort();
    return limit_failure();
  }
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying a write that makes no progress could loop
    // forever.
    if (n <= 0) {
      abort();
      return limit_failure();
    }
    // A write may take only part of the chunk: after 4096 of 65536 bytes, the next pass offers the
    // remaining 61440.
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::uint64_t> LimitedInputFile::finish() {
  if (fd_ < 0) return limit_failure();
  // The member is cleared before the result is known, so neither abort nor the destructor closes
  // the same number again, which may by then belong to another file.
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) {
    abort();
    return limit_failure();
  }
  return total_;
}

// Removes by path whether or not a descriptor is open, so calling it after a successful finish
// would delete the finished input.
void LimitedInputFile::abort() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  std::error_code ec;
  fs::remove(path_, ec);
}

Result<std::uint64_t> copy_input_limited(const BodyReader& reader, const fs::path& path, std::uint64_t limit) {
  LimitedInputFile file(path, limit);
  if (auto opened = file.open(); !opened) return fail(opened.error());
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = reader(std::span<char>(buffer));
    if (!n) {
      file.abort();
      return limit_failure();
    }
    // A read of zero bytes is the end; an empty input therefore leaves an empty file and returns
    // 0.
    if (*n == 0) return file.finish();
    // No abort is needed here, because write has already removed the file when it fails.
    if (auto written = file.write(std::string_view(buffer.data(), *n)); !written) return fail(written.error());
  }
}

Status download_job_input(const AppDataDirFn& shell_app_data_dir, std::string_view job_id,
                          const HeaderList& lease, const fs::path& input_path, int timeout_secs) {
  // A refused path stops the download before the data folder is resolved (and made).
  if (is_forbidden_api_path(job_api_path(job_id, "input"))) return fail(std::string(kPathForbidden));
  auto data_dir = resolve_data_dir(shell_app_data_dir);
  if (!data_dir) return fail(data_dir.error());
  auto identity = read_paired_identity(*data_dir);
  if (!identity) return fail(identity.error());
  const auto request = input_request(*identity, job_id, lease, timeout_secs, 0);
  if (!request) return fail(request.error());
  // Stays 0 until a head arrives, which separates a request that got no answer from one that was
  // refused.
  std::uint16_t status = 0;
  bool declared_too_large = false;
  bool file_failed = false;
  LimitedInputFile file(input_path, kJobInputLimitBytes);
  const HeadFn on_head = [&](const HttpHead& head) {
    status = head.status;
    if (status != 200) return false;  // the body is not read
    if (head.declared_length && *head.declared_length > kJobInputLimitBytes) {
      declared_too_large = true;
      return false;
    }
    // The file is created only after a 200 with an acceptable declared length, so a refusal leaves
    // nothing on disk.
    if (!file.open()) {
      file_failed = true;
      return false;
    }
    return true;
  };
  const BodySink sink = [&](std::string_view chunk) {
    if (file.write(chunk)) return true;
    file_failed = true;
    return false;
  };
  auto answer = http_send_streaming(*request, sink, on_head);

  if (status != 0) {
    // A refusal whose record failed is met again at the next request; the download's
    // error names the status.
    WriteErrors went_on;
    if (auto again = resolve_data_dir(shell_app_data_dir))
      (void)record_credential_response_status(*again, status, *identity, went_on);
  }
  // The status and the declared length are judged before the answer, because on_head itself
  // stopped those transfers and the client's error need not name the reason.
  if (status != 0 && status != 200) return fail(http_status_text(status));
  if (declared_too_large) return fail(std::string(kJobInputTooLarge));
  if (!answer) {
    // Once a 200 has arrived, a transfer that breaks off loses its partial file and gets the size
    // error; the client's own text is passed on only for earlier failures.
    if (status == 200 || file_failed) {
      file.abort();
      return fail(std::string(kJobInputTooLarge));
    }
    return fail(answer.error());
  }
  if (answer->status != 200) return fail(http_status_text(answer->status));
  if (auto written = file.finish(); !written) return fail(written.error());
  return {};
}

std::expected<std::string, InputFailure> fetch_job_input(const json& identity, std::string_view job_id,
                                                         const HeaderList& lease, int timeout_secs) {
  const auto request = input_request(identity, job_id, lease, timeout_secs, kJobInputLimitBytes);
  if (!request) return input_failure(request.error());

  std::uint16_t status = 0;
  std::string body;
  std::size_t filled = 0;
  const HeadFn on_head = [&](const HttpHead& head) {
    status = head.status;
    // The declared length sizes the buffer only when it is within the limit, so a larger claim
    // cannot cause a huge allocation.
    if (head.status >= 200 && head.status < 300 && head.declared_length && *head.declared_length <= kJobInputLimitBytes)
      size_input_buffer(body, static_cast<std::size_t>(*head.declared_length));
    return true;
  };
  const BodySink sink = [&](std::string_view chunk) {
    // filled never exceeds body.size(), so this subtraction cannot wrap.
    if (chunk.size() > body.size() - filled) {
      // Undeclared or longer than declared: grow by doubling, up to just past the limit.
      const std::size_t need = filled + chunk.size();
      const std::size_t cap = static_cast<std::size_t>(kJobInputLimitBytes) + 1;
      // From an empty buffer a 64 KiB chunk makes 1 MiB, then 2 MiB, then 4 MiB, while the cap is
      // higher; need wins when a chunk outgrows that step.
      size_input_buffer(body, std::max(need, std::min(cap, std::max<std::size_t>(body.size() * 2, 1 << 20))));
    }
    std::memcpy(body.data() + filled, chunk.data(), chunk.size());
    filled += chunk.size();
    return true;
  };
  auto answer = http_send_streaming(*request, sink, on_head);
  if (!answer) {
    if (answer.error() == kReplyTooLarge) {
      // An oversized error answer is still reported by its status, since the size error would hide
      // the refusal.
      if (status != 0 && status != 200) return input_failure(http_status_text(status), status);
      return input_failure(std::string(kJobInputTooLarge));
    }
    return input_failure(answer.error());
  }
  if (answer->status != 200) {
    // The body of a 404 is taken from the answer, that of a 206 from what the sink gathered.
    const bool collected = answer->status < 200 || answer->status >= 300;
    body.resize(filled);
    auto parsed = parse_response_json(collected ? std::string_view(answer->body) : std::string_view(body));
    return input_failure(http_status_text(answer->status), answer->status,
                         parsed ? std::move(*parsed) : json::object());
  }
  // Cuts off the room that was declared or doubled but never filled.
  body.resize(filled);
  return body;
}

}  // namespace qfh
