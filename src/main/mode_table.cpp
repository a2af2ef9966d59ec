/*
 * Maps command-line options to the function that runs a mode and the one that turns its reply into
 * an exit code. select_cli_mode finds the mode and its position in the arguments, run_cli_mode
 * produces the JSON reply, and cli_exit_code judges that reply. The three share one table, so a
 * new mode needs one new row. Errors travel as replies with `ok` false, and the exit code is
 * derived from the reply alone.
 */
#include "main/mode_table.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "availability/availability.h"
#include "capability/onboarding.h"
#include "core/state_files.h"
#include "deps/plan.h"
#include "gpu_bench/gates.h"
#include "gpu_bench/run.h"
#include "identity/lifecycle.h"
#include "identity/pairing.h"
#include "updater/check.h"
#include "updater/manifest.h"
#include "worker/availability_switch.h"
#include "worker/claim_only.h"
#include "worker/tick.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Puts both outcomes into one JSON form, so the exit-code functions need to look at nothing but
// the reply.
json reply_of(const Result<json>& outcome) { return outcome ? *outcome : failure_reply(outcome.error()); }

// Modes that require a data directory stop at a failed resolution.
template <class Body>
json with_required_data_dir(Body body) {
  auto dir = resolve_data_dir_headless();
  if (!dir) return failure_reply(dir.error());
  return reply_of(body(*dir));
}

std::optional<fs::path> optional_data_dir() {
  auto dir = resolve_data_dir_headless();
  return dir ? std::optional<fs::path>(*dir) : std::nullopt;
}

// For modes that can work without a data directory: a failed resolution falls back to the current
// directory and its error is dropped.
fs::path data_dir_or_working_dir() { return optional_data_dir().value_or(fs::path(".")); }

// True only for an object whose `key` holds exactly this string. A missing key or a value of
// another type is a plain false, so replies of any shape can be passed in.
bool text_is(const json& reply, const char* key, std::string_view value) {
  if (!reply.is_object()) return false;
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// For modes whose exit code says nothing about the outcome: even a failure reply gives 0, and a
// caller has to read `ok`.
int always_zero(const json&) { return 0; }

// `ok` false, or a job that failed or whose completion was rejected.
int worker_tick_exit(const json& reply) {
  // A missing or non-boolean `ok` is not a failure by itself. {"ok": true, "status": "failed"}
  // still gives 1 through the status test, while an `ok` of true with another status gives 0.
  auto ok = reply.is_object() ? reply.find("ok") : reply.end();
  if (reply.is_object() && ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) return 1;
  if (text_is(reply, "status", "failed") || text_is(reply, "status", "complete_rejected")) return 1;
  return 0;
}

int release_check_exit(const json& reply) {
  // 2 sets a blocked downgrade apart; other errors of this mode, such as a failed request, still
  // give 0.
  return text_is(reply, "error", kUpdateDowngradeBlocked) || text_is(reply, "error", "release_downgrade") ? 2 : 0;
}

// A usage error: no value, or one other than "on" and "off".
int availability_exit(const json& reply) { return text_is(reply, "error", kAvailabilityValueError) ? 2 : 0; }

json run_availability(const Args& args, std::size_t position) {
  // The value is the argument right after the option: with "--availability" at position 0, "on" is
  // read from index 1. If nothing follows, the empty string fails the next test and
  // availability_exit turns that reply into 2.
  const std::string value = position + 1 < args.size() ? args[position + 1] : std::string();
  if (value != "on" && value != "off") return failure_reply(std::string(kAvailabilityValueError));
  return with_required_data_dir([on = value == "on"](const fs::path& dir) { return cli_set_availability(on, dir); });
}

json run_connect_gpu(const Args&, std::size_t) {
  return with_required_data_dir([](const fs::path& dir) -> Result<json> {
    // A query: a stored switch that is on (a running desktop's) is kept, so the
    // reconcile writes nothing; this process's own switch stays off.
    if (read_availability_file(dir)) AVAILABILITY_RECONCILED.store(true);
    return connect_gpu_status(dir);
  });
}

// Every CliMode must have a row: the result of the search is dereferenced without a test for the
// end of the table.
const CliModeRow& row_of(CliMode mode) {
  const auto& table = cli_mode_table();
  return *std::find_if(table.begin(), table.end(), [mode](const CliModeRow& row) { return row.mode == mode; });
}

}  // namespace

const std::vector<CliModeRow>& cli_mode_table() {
  // Built once, on first use, and constant afterwards, so the references row_of returns stay valid
  // for the rest of the run.
  static const std::vector<CliModeRow> table = {
      {CliMode::RevokeAndWipe, "--revoke-and-wipe",
       [](const Args&, std::size_t) {
         return with_required_data_dir([](const fs::path& dir) { return revoke_and_wipe_cli(dir); });
       },
       always_zero},
      {CliMode::WorkerTick, "--worker-tick", [](const Args&, std::size_t) { return reply_of(worker_tick_cli()); },
       worker_tick_exit},
      {CliMode::PairTick, "--pair-tick",
       [](const Args&, std::size_t) { return reply_of(pair_tick_cli(data_dir_or_working_dir())); }, always_zero},
      {CliMode::ReleaseCheck, "--release-check",
       [](const Args&, std::size_t) { return reply_of(update_check(data_dir_or_working_dir())); },
       release_check_exit},
      {CliMode::ClaimOnly, "--claim-only",
       [](const Args&, std::size_t) {
         return with_required_data_dir([](const fs::path& dir) { return claim_only_cli(dir); });
       },
       always_zero},
      {CliMode::ConnectGpu, "--connect-gpu", run_connect_gpu, always_zero},
      {CliMode::Availability, "--availability", run_availability, availability_exit},
      {CliMode::BenchPreflight, "--bench-preflight", [](const Args&, std::size_t) { return bench_preflight_cli(); },
       always_zero},
      {CliMode::DependencyPreflight, "--dependency-preflight",
       [](const Args&, std::size_t) { return dependency_preflight(optional_data_dir()); }, always_zero},
      {CliMode::BenchV6, "--bench-v6",
       [](const Args&, std::size_t) {
         return with_required_data_dir([](const fs::path& dir) { return bench_v6_cli(dir); });
       },
       always_zero},
  };
  return table;
}

std::optional<ModeSelection> select_cli_mode(const std::vector<std::string>& args) {
  // Table order decides, not argument order: "--bench-v6 --worker-tick" selects the worker tick at
  // position 1, and "--revoke-and-wipe" wins over the rest. The search covers every argument, so a
  // value spelled like an option also matches.
  for (const auto& entry : cli_mode_table()) {
    auto it = std::find(args.begin(), args.end(), entry.option);
    if (it != args.end()) return ModeSelection{entry.mode, static_cast<std::size_t>(it - args.begin())};
  }
  return std::nullopt;
}

// `error` and `ok` are the keys the exit-code functions search for; renaming either one would
// change exit codes.
json failure_reply(const std::string& text) {
  return json{{"error", text}, {"ok", false}};
}

json run_cli_mode(CliMode mode, const std::vector<std::string>& args, std::size_t position) {
  return row_of(mode).run(args, position);
}

// `mode` must be the one that produced the reply, since the same error text can mean 2 for one
// mode and 0 for another.
int cli_exit_code(CliMode mode, const json& reply) { return row_of(mode).exit_code(reply); }

}  // namespace qfh
