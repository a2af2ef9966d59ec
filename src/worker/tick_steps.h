#pragma once
// The steps of a worker tick before its claim, shared by the window's tick and the
// headless one: each judges its step where the driver calls it, reads what it needs
// there, and answers the reply that ends the tick (nullopt when the tick goes on).
// Each driver calls them in its own order. The two forms' replies differ in what
// decorate adds, in the runtime keys of the busy reply (the UI form's only) and in the
// job-run reply's lease id (the headless form's only). The --claim-only mode keeps
// replies of its own and reads the switch as the claim gate does (switch_allows_claim).

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/state_lock.h"
#include "worker/availability_switch.h"
#include "worker/claim.h"
#include "worker/tick_replies.h"

namespace qfh {

using json = nlohmann::json;

// A renewal that says the credential is gone ("expired", "auth_dead"): the node must pair again.
bool renewal_ended_credential(const json& renewal);

// The readiness codes that need the owner before anything else: a restart, a blocked
// dependency, a GPU that changed.
bool is_blocking_code(std::string_view code);

// The reply of a tick whose claim handed out a job, after the job's run.
json job_run_reply(const SentClaim& claim, const json& result, const json& identity, TickForm form);

// The steps of one tick on its data directory. A reply that ends the tick before its
// claim meets the state-lock watch first: a wait for a state lock that ended busy since
// the steps were made (the directory's, or the jobs folder's at the reclaim)
// ends the tick with "state_lock_busy" instead, whatever gate it came to, and no later
// write of the tick waits for that lock again.
// Every reply past the renewal names a renewal its own lock kept from running as
// `credential_error`.
class TickSteps {
 public:
  TickSteps(std::filesystem::path data_dir, TickForm form) : data_dir_(std::move(data_dir)), form_(form) {}

  // The stored switch as the driver holds it, asked by the steps whose reply carries
  // the effective availability (and only then).
  std::function<bool()> stored_on;

  // The held lock's reply (nullopt when the watch met none); asked before each request
  // the tick sends up to its claim.
  std::optional<json> held_lock(const json* identity) const;

  // No identity stored: `code` is the readiness of a node without one.
  json no_identity(std::string_view code) const;

  // A renewal the data directory kept from running (a held state lock, a full or
  // read-only disk) ends the tick with that code; a renewal its own lock kept from
  // running is named as `credential_error` from here on.
  std::optional<json> after_renewal(const json& renewal, const json& identity);

  // The credential is gone or the readiness says so: re_pair_required, with the
  // renewal's status as `renew`.
  std::optional<json> re_pair(const json& renewal, std::string_view code, const json& identity) const;

  // A blocking readiness code, with the stored and the live GPU uuid.
  std::optional<json> blocked(std::string_view code, const json& identity, std::string_view live) const;

  // A runtime setup or a benchmark is running.
  std::optional<json> busy(std::string_view code, const json& identity, const ReadinessEdges& edges) const;

  // The node is not idle; the reply says how far its runtime is.
  std::optional<json> not_idle(std::string_view code, const json& identity, const ReadinessEdges& edges) const;

  // The last two gates before a claim, in order: an update that holds availability off,
  // then the availability switch (read there) with its own gates.
  std::optional<json> claim_gate(const TickClaimRecords& held, const json& identity) const;

  // What the tick's claim ends it with before a job: the transport's text fails it, a
  // refused or not-200 claim and a claim that handed out no job end it with their reply.
  // nullopt when the claim handed out a job.
  std::optional<Result<json>> claim_end(Result<SentClaim>& claim, const json& identity) const;

  // Any reply past the renewal: its credential error and the records it could not
  // write or harden (renew_state_error, credential_status_error, hardening_error).
  json named(json reply) const;

 private:
  // A step's reply before the claim, decorated for the form; the held lock's reply
  // instead when the watch met one.
  json end(json reply, const json* identity) const;
  // The same undecorated: only the switch's refusal, whose keys both forms share.
  json end_undecorated(json reply, const json* identity) const;
  bool effective_availability() const;

  StateLockWatch watch_;
  std::filesystem::path data_dir_;
  TickForm form_;
  std::string credential_error_;
  json renewal_write_errors_ = json::object();
};

}  // namespace qfh
