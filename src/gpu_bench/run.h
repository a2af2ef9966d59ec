#pragma once
// The whole benchmark run for one worker identity file, and its two callers: the
// UI's blocking body (single-flight, availability off) and the command line.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/state_files.h"
#include "gpu_bench/gates.h"
#include "gpu_bench/session.h"

namespace qfh {

using json = nlohmann::json;

// The UTC time text without ":", "-" and ".": 20261214T113533000Z. Pure.
std::string bench_stamp_from(std::string_view utc_text);
std::string bench_stamp();

// The monotonic clock the run step is timed with; empty: std::chrono::steady_clock.
using BenchClock = std::function<std::chrono::steady_clock::time_point()>;

// The BenchResult, or an error text in the cases the run answers with one.
Result<json> bench_v6_run(const std::filesystem::path& identity_path, const BenchClock& clock = {});

// The run's steps after the kit printed its bundle's Linux path: the path checked
// against this run's kit work folder, its Windows path, the file opened and
// checked (else "bench_bundle_refused" with `session_id`), the upload and the verdict.
Result<json> submit_bench_bundle(const BenchContext& context, const BenchSession& session, const std::string& stamp,
                                 const std::string& bundle_linux);

// --bench-v6: the run on "worker-identity.json" in the directory; no flag, no availability.
Result<json> bench_v6_cli(const std::filesystem::path& data_dir);

// Body of quibb_bench_v6_native and quibb_bench_submit_native: a second run while one
// holds BENCH_IN_PROGRESS answers the "bench_in_progress" object at once; availability
// is written off first (a failed write is the reply's "availability_error"); the flag
// is clear again on every way out.
Result<json> bench_blocking(const AppDataDirFn& shell_app_data_dir);

}  // namespace qfh
