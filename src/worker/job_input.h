#pragma once
// The download of a claimed job's input: streamed into the job folder through a file
// that takes at most the input's limit (UI), or held in memory (headless). Its path
// and lease headers: worker/job_api.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "base/result.h"
#include "core/state_files.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr int kJobInputTimeoutSecs = 600;
inline constexpr std::string_view kJobInputTooLarge = "JOB_INPUT_TOO_LARGE";
// Largest job input: 512 MiB.
inline constexpr std::uint64_t kJobInputLimitBytes = 0x20000000;

// Pull reader of a body: fills the buffer, 0 at the end of the data, error text on failure.
using BodyReader = std::function<Result<std::size_t>(std::span<char> buffer)>;

// A file receiving at most `limit` bytes: every failure (creation, a write, the
// limit, an abort) deletes the partial file and reports "JOB_INPUT_TOO_LARGE".
class LimitedInputFile {
 public:
  LimitedInputFile(std::filesystem::path path, std::uint64_t limit);
  ~LimitedInputFile();
  LimitedInputFile(const LimitedInputFile&) = delete;
  LimitedInputFile& operator=(const LimitedInputFile&) = delete;

  // Creates the job folder (make_job_dir; a link fails) and the file, fresh: whatever stood
  // at its name is removed first, a link there never followed.
  Status open();
  // Counts the chunk first; over the limit the file is deleted and nothing written.
  Status write(std::string_view chunk);
  // Closes the file; the bytes written.
  Result<std::uint64_t> finish();
  // Deletes the partial file.
  void abort();

 private:
  std::filesystem::path path_;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  int fd_ = -1;
};

// Streams the body into the file through one 64 KiB buffer; the bytes written, or
// "JOB_INPUT_TOO_LARGE" for every failure (no file is left behind).
Result<std::uint64_t> copy_input_limited(const BodyReader& reader, const std::filesystem::path& path,
                                         std::uint64_t limit);

// UI form: GET the input with the identity of the data directory and stream it into
// `input_path` (at most 512 MiB). Records the credential status of any answer.
// Errors: the data directory's or identity file's text, "not_paired",
// worker_request's path refusal, the transport's text, "input_http_<status>",
// "JOB_INPUT_TOO_LARGE".
Status download_job_input(const AppDataDirFn& shell_app_data_dir, std::string_view job_id,
                          const HeaderList& lease, const std::filesystem::path& input_path,
                          int timeout_secs = kJobInputTimeoutSecs);

// A failed headless download: the text, and for an answer other than 200 its status
// and its body as JSON ({} when it is not JSON).
struct InputFailure {
  std::string error;
  std::optional<std::uint16_t> http;
  json body = json::object();
};

// Sets the buffer's length to `size` without writing the bytes beyond its old length:
// the caller fills them in place. A large buffer is hinted to huge pages.
void size_input_buffer(std::string& buffer, std::size_t size);

// Headless form: the same GET with the given identity; the body in memory, held
// once (sized from the declared length and filled in place).
std::expected<std::string, InputFailure> fetch_job_input(const json& identity, std::string_view job_id,
                                                         const HeaderList& lease,
                                                         int timeout_secs = kJobInputTimeoutSecs);

}  // namespace qfh
