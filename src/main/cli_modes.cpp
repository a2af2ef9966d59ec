/*
 * Runs the command-line mode it is given and turns the outcome into one JSON reply. Errors become
 * failure replies instead of leaving as exceptions or exit codes. Modes differ in how they treat
 * an unresolved data directory: some stop, some fall back to the working directory, and the
 * dependency preflight is told there is none.
 */
#include "main/cli_modes.h"

#include "availability/availability.h"
#include "capability/onboarding.h"
#include "core/state_files.h"
#include "deps/plan.h"
#include "gpu_bench/gates.h"
#include "gpu_bench/run.h"
#include "identity/lifecycle.h"
#include "identity/pairing.h"
#include "updater/check.h"
#include "worker/availability_switch.h"
#include "worker/claim.h"
#include "worker/tick.h"

#include <utility>

namespace qfh {

namespace fs = std::filesystem;

namespace {

json reply_of(const Result<json>& outcome) { return outcome ? *outcome : failure_reply(outcome.error()); }

// Modes that require a data directory stop at a failed resolution.
template <class Body>
json with_required_data_dir(Body body) {
  auto dir = resolve_data_dir_headless();
  if (!dir) return failure_reply(dir.error());
  return reply_of(body(*dir));
}

// Drops the resolution error on purpose: callers of this helper can go on without a data
// directory.
std::optional<fs::path> optional_data_dir() {
  auto dir = resolve_data_dir_headless();
  return dir ? std::optional<fs::path>(*dir) : std::nullopt;
}

fs::path data_dir_or_working_dir() { return optional_data_dir().value_or(fs::path(".")); }

}  // namespace

json run_cli_mode(CliMode mode, const std::vector<std::string>& args, std::size_t position) {
  // There is no default label, so a compiler can warn when a new CliMode has no case here.
  switch (mode) {
    case CliMode::RevokeAndWipe:
      return with_required_data_dir([](const fs::path& dir) { return revoke_and_wipe_cli(dir); });
    case CliMode::WorkerTick:
      return reply_of(worker_tick_cli());
    case CliMode::PairTick:
      return reply_of(pair_tick_cli(data_dir_or_working_dir()));
    case CliMode::ReleaseCheck:
      return reply_of(update_check(data_dir_or_working_dir()));
    case CliMode::ClaimOnly:
      return with_required_data_dir([](const fs::path& dir) { return claim_only_cli(dir); });
    case CliMode::ConnectGpu:
      return with_required_data_dir([](const fs::path& dir) -> Result<json> {
        // A query: a stored switch that is on (a running desktop's) is kept, so the
        // reconcile writes nothing; this process's own switch stays off.
        if (read_availability_file(dir)) AVAILABILITY_RECONCILED.store(true);
        return connect_gpu_status(dir);
      });
    case CliMode::Availability: {
      const std::string value = position + 1 < args.size() ? args[position + 1] : std::string();
      // Checked before the data directory is resolved, so a usage error is reported as such even
      // when the directory cannot be found. An option in last place gives an empty value and ends
      // here too.
      if (value != "on" && value != "off") return failure_reply(std::string(kAvailabilityValueError));
      return with_required_data_dir(
          [on = value == "on"](const fs::path& dir) { return cli_set_availability(on, dir); });
    }
    case CliMode::BenchPreflight:
      return bench_preflight_cli();
    case CliMode::DependencyPreflight:
      return dependency_preflight(optional_data_dir());
    case CliMode::BenchV6:
      return with_required_data_dir([](const fs::path& dir) { return bench_v6_cli(dir); });
  }
  // Reached only by a value outside the enumerators, which would be undefined behaviour; each case
  // above returns.
  std::unreachable();
}

}  // namespace qfh
