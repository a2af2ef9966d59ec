#pragma once
// The benchmark's two exchanges with the worker API: the session it opens and the
// bundle it uploads into it, and the verdict that turns the upload's answer into
// the run's reply (binding the qualification and publishing the capability).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/http.h"
#include "gpu_bench/gates.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kBenchSessionsPath = "/node/v1/worker/benchmark-sessions";
inline constexpr std::string_view kBenchSubmissionsPath = "/node/v1/worker/benchmark-submissions";
inline constexpr int kBenchSessionTimeoutSecs = 30;
inline constexpr int kBenchUploadTimeoutSecs = 300;
// The most of an upload answer that is read.
inline constexpr std::uint64_t kBenchUploadReplyMaxBytes = 1024 * 1024;
// A bundle that is not this run's own file in the kit's work folder is never sent.
inline constexpr std::string_view kBenchBundleRefused = "bench_bundle_refused";
// The largest bundle sent: two JSON files, four images and four logs, zstd-packed.
inline constexpr std::uint64_t kBenchBundleMaxBytes = 256ull * 1024 * 1024;
// The kit's folder under the distribution's HOME.
inline constexpr std::string_view kBenchKitUnderHome = "/.quibb/framehopper/bench-v6/kit";
// Bound of the HOME query in the distribution.

struct BenchSession {
  std::string benchmark_session_id;
  std::string challenge;
  std::string contract_hash;
  std::string runtime_hash;
};

// The session's checks over a session answer (status and body) for the context; a
// session text that carries credential material (text_carries_secret) is no session. Pure.
BenchStep<BenchSession> bench_session_from_reply(const BenchContext& context, std::uint16_t status,
                                                 const json& body);
BenchStep<BenchSession> open_bench_session(const BenchContext& context);

// The upload's headers in their fixed order. Pure.
HeaderList bench_upload_headers(const json& identity, const std::string& session_id, const std::string& challenge);

// "<home>/.quibb/framehopper/bench-v6/kit/work-fh-<stamp>", the Linux path of this
// run's kit work folder; empty when `home` is not an absolute path free of ".", ".."
// and empty components, or holds a byte below 0x20 or a backslash. Pure.
std::string bench_kit_work_folder(std::string_view home, std::string_view stamp);

// True when the kit's printed bundle path is `work_folder` + "/" + a bundle name
// ("FHBENCH-V6-" 8 digits "T" 6 digits "Z-" 6 lower-case hex ".submission.tar.zst"). Pure.
bool bench_bundle_path_acceptable(std::string_view path, std::string_view work_folder);

// True when `windows_path` is the distribution's share ("\\wsl.localhost\<distro>" or
// "\\wsl$\<distro>", the name in any ASCII letter case) followed by `linux_path`
// with every "/" as "\". Pure.
bool bench_windows_path_matches(std::string_view windows_path, std::string_view distro,
                                std::string_view linux_path);

// HOME of the distribution's default user (printenv, bounded); "wsl_absent" when
// it cannot be asked or answers nothing.
Result<std::string> bench_distro_home(const std::string& distro);

// An opened bundle: the descriptor (closed when it goes), its size and its name.
struct BenchBundleFile {
  BenchBundleFile() = default;
  BenchBundleFile(BenchBundleFile&& other) noexcept;
  BenchBundleFile& operator=(BenchBundleFile&&) = delete;
  ~BenchBundleFile();
  int fd = -1;
  std::uint64_t size = 0;
  std::string file_name;
};

// Opens `file_name` in `folder` for the upload: every component of the folder is
// walked from the root with no link followed, the file is opened without following
// a link, and the descriptor must show a regular file with one link, on the
// folder's device, of at most kBenchBundleMaxBytes. Anything else is
// "bench_bundle_refused".
Result<BenchBundleFile> open_bench_bundle(const std::filesystem::path& folder, const std::string& file_name);

using BenchUpload = std::pair<std::uint16_t, json>;
// Posts the opened bundle as the one form part "file", its bytes read from the
// descriptor. Errors: worker_request's path refusal, the client's text, the transport's text.
Result<BenchUpload> upload_bench_submission(const json& identity, const BenchBundleFile& bundle,
                                            const std::string& session_id, const std::string& challenge);
// As above for a bundle given by its Windows path, opened with open_bench_bundle in
// its own folder (its error text is returned).
Result<BenchUpload> upload_bench_submission(const json& identity, const std::string& bundle_windows_path,
                                            const std::string& session_id, const std::string& challenge);

// The run's reply from the upload's outcome; an error text only when the identity
// cannot be read back after a qualification.
Result<json> judge_bench_submission(const BenchContext& context, const BenchSession& session,
                                    const std::string& stamp, const std::string& bundle_windows_path,
                                    const Result<BenchUpload>& upload);

}  // namespace qfh
