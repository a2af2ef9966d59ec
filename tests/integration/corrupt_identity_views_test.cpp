// Every view and command body that reads the worker identity, over a broken
// "worker-identity.json" (or staged "worker-identity.json.new") holding a worker
// token: no reply, error text, other file or request carries a run of its bytes.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "capability/onboarding.h"
#include "capability/readiness_inputs.h"
#include "capability/selfproof.h"
#include "core/worker_api.h"
#include "identity/lifecycle.h"
#include "identity/pairing.h"
#include "identity/record.h"
#include "identity/renewal.h"
#include "support/corrupt_identity.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "worker/availability_switch.h"
#include "worker/claim.h"
#include "worker/tick.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

// Turns a view's outcome into the text that is searched for the token. The error text counts as
// well, since an error may quote what it failed to parse. A string that is not valid UTF-8 would
// make a plain dump throw; with the replace handler its bad bytes become U+FFFD and the rest stays
// searchable.
std::string shown(const Result<json>& outcome) {
  if (!outcome) return "error: " + outcome.error();
  return outcome->dump(-1, ' ', false, json::error_handler_t::replace);
}

// For views that return plain JSON. The explicit Result<json> picks the overload above; without it
// this one would call itself.
std::string shown(const json& value) { return shown(Result<json>(value)); }

// One row of the table. The name ends up in a gtest test name, so it must be unique and hold only
// letters, digits and underscores. The body gets both the folder and the resolver and uses the one
// its function takes.
struct View {
  std::string name;
  std::function<std::string(const fs::path& data_dir, const AppDataDirFn& shell)> run;
};

// gtest finds this by argument-dependent lookup and prints the name, where it would otherwise
// print the object's raw bytes.
void PrintTo(const View& view, std::ostream* os) { *os << view.name; }

// A new reader of the identity needs only a row here to go through every broken file. Each row
// must put all that its function returns into the text, as the token is looked for nowhere else in
// the reply. The yes/no rows cannot carry it there; for them the files and requests are what
// count.
std::vector<View> identity_views() {
  using Dir = const fs::path&;
  using Shell = const AppDataDirFn&;
  return {
      {"identity_public_view", [](Dir, Shell s) { return shown(identity_public_view(s)); }},
      {"identity_public_view_at", [](Dir d, Shell) { return shown(identity_public_view_at(d)); }},
      {"account_display_public_view", [](Dir, Shell s) { return shown(account_display_public_view(s)); }},
      {"post_worker_api_with_identity",
       [](Dir, Shell s) {
         // Status and body are joined, so a token echoed in the service's answer is found too.
         auto r = post_worker_api_with_identity(s, kClaimPath, json::object(), {});
         return r ? std::to_string(r->status) + " " + r->body : "error: " + r.error();
       }},
      {"remove_this_pc", [](Dir d, Shell) { return shown(remove_this_pc(d)); }},
      {"switch_account_blocking", [](Dir, Shell s) { return shown(switch_account_blocking(s)); }},
      {"revoke_and_wipe_cli", [](Dir d, Shell) { return shown(revoke_and_wipe_cli(d)); }},
      {"connect_gpu_status", [](Dir d, Shell) { return shown(connect_gpu_status(d)); }},
      {"pairing_tick", [](Dir d, Shell) { return shown(pairing_tick(d)); }},
      {"pairing_status", [](Dir d, Shell) { return shown(pairing_status(d)); }},
      {"pair_tick_blocking", [](Dir, Shell s) { return shown(pair_tick_blocking(s)); }},
      {"new_pairing_code_blocking", [](Dir, Shell s) { return shown(new_pairing_code_blocking(s)); }},
      {"reconnect_pairing", [](Dir d, Shell) { return shown(reconnect_pairing(d)); }},
      {"availability_set_blocking", [](Dir, Shell s) { return shown(availability_set_blocking(s, true)); }},
      {"availability_public_view", [](Dir, Shell s) { return shown(availability_public_view(s)); }},
      {"availability_allows_claim",
       [](Dir d, Shell) { return std::string(availability_allows_claim(d) ? "true" : "false"); }},
      {"credential_usable",
       [](Dir d, Shell) { return std::string(credential_usable(d) ? "true" : "false"); }},
      {"promote_pending_identity",
       [](Dir d, Shell) {
         auto r = promote_pending_identity(d);
         return r ? r->value_or("<none>") : "error: " + r.error();
       }},
      {"self_proof_qualification_check",
       [](Dir d, Shell) {
         // The three flags run together as digits: true, false, false gives "100".
         const QualificationCheck c = self_proof_qualification_check(d);
         return std::to_string(c.paired) + std::to_string(c.qualified) + std::to_string(c.gpu_changed);
       }},
      {"capability_readiness_reason",
       [](Dir d, Shell) { return capability_readiness_reason(d, std::nullopt, "GPU-x"); }},
  };
}

class CorruptIdentityViews : public ::testing::TestWithParam<View> {};

TEST_P(CorruptIdentityViews, NothingCarriesTheToken) {
  const View& view = GetParam();
  // One service double serves all the rounds of a view, so its record has to be emptied for each
  // round.
  test::ServiceDouble service;
  test::WorkerModel model;
  model.attach(service);
  test::ScopedEnv base("QUIBB_API_BASE", service.origin());
  // This resolver fails on purpose: the rows that take it have to find the folder through the
  // environment variable set in each round.
  const AppDataDirFn shell = [] { return Result<fs::path>(fail("no shell here")); };

  for (const char* placed_as : {"worker-identity.json", "worker-identity.json.new"}) {
    for (const auto& corrupt : test::corrupt_identities()) {
      SCOPED_TRACE(std::string(placed_as) + " / " + corrupt.name);
      // A fresh tree for each round, because rows such as remove_this_pc and
      // promote_pending_identity may change or delete files that the next round relies on.
      test::StandinEnv env;
      test::ScopedEnv data_env("QUIBB_FH_DATA_DIR", env.data_dir().string());
      // Kept below the same root, so that anything written to the local folder is covered by the
      // file search below.
      test::ScopedEnv local_env("LOCALAPPDATA", (env.root() / "local").string());
      const fs::path identity = env.data_dir() / placed_as;
      test::write_file(identity, corrupt.bytes);
      service.clear_record();

      const std::string text = view.run(env.data_dir(), shell);
      EXPECT_EQ(test::token_run_in(text), "") << text;
      // Only the planted file may hold the token. A copy under another name counts as a leak, and
      // so does a broken staged file promoted to "worker-identity.json".
      EXPECT_EQ(test::files_with_token_run(env.root(), {identity}), std::vector<std::string>{});
      for (const auto& request : service.requests()) {
        // Headers are searched along with the request line and body, so a token run sent as a
        // credential fails the test as well.
        std::string seen = request.request_line + "\n" + request.body;
        for (const auto& [name, value] : request.headers) seen += "\n" + name + ": " + value;
        EXPECT_EQ(test::token_run_in(seen), "") << seen;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryReader, CorruptIdentityViews, ::testing::ValuesIn(identity_views()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qfh
