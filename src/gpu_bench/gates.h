#pragma once
// The benchmark's local checks, in their fixed order, before the service is asked
// for a session: runtime setup, identity, render environment, the GPU inside WSL,
// payloads, archive, Linux paths, and the bootstrap script's "ensure", "contract"
// and "hash". Also the command-line benchmark preflight.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/state_files.h"

namespace qfh {

using json = nlohmann::json;

// How a benchmark step ends the run early: a finished reply (a bench error object
// with the step's keys), or, where the run answers with one, a bare error text.
struct BenchEnd {
  std::optional<json> reply;
  std::string error;

  static BenchEnd with_reply(json value) { return BenchEnd{std::move(value), {}}; }
  static BenchEnd with_error(std::string text) { return BenchEnd{std::nullopt, std::move(text)}; }
};
template <class T>
using BenchStep = std::expected<T, BenchEnd>;

// The end of a step that failed with `code`: its bench error reply.
BenchEnd bench_stop(std::string_view code);

// The reply or error text of a run that ended early.
Result<json> bench_end_result(const BenchEnd& end);

struct BenchContext {
  std::filesystem::path data_dir;
  std::filesystem::path identity_path;
  json identity;
  std::string distro;
  std::string expected_gpu_uuid;
  std::string wsl_gpu_uuid;
  std::filesystem::path payload_dir;
  std::filesystem::path archive_path;
  std::string payload_dir_linux, archive_linux, script_linux;
  std::string kit_contract_digest;
  std::string kit_runtime_digest;
};

// The bench error code for a dependency plan that is not ready, by its reason.
std::string bench_code_for_plan_reason(std::string_view reason, bool nvidia_wsl_visible, bool gpu_uuid_match);

// The first word of a text (white space separated); empty when there is none. Pure.
std::string first_word(std::string_view text);

// The run's gates. The identity's GPU sync does not stop the run when it cannot be
// written: it goes to `went_on` as kGpuUuidError.
BenchStep<BenchContext> prepare_bench_run(const std::filesystem::path& identity_path, WriteErrors& went_on);

// --bench-preflight: the five-key success object or the bench error object.
json bench_preflight_cli();

}  // namespace qfh
