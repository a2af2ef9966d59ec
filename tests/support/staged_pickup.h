#pragma once
// A data folder as a pickup leaves it when the node stopped between writing the
// service's answer to "worker-identity.json.new" and renaming it over
// "worker-identity.json" (killed there, or the rename failed).

#include <filesystem>
#include <string>
#include <system_error>

#include "base/result.h"
#include "core/state_files.h"
#include "support/test_env.h"
#include "support/worker_model.h"
#include "support/worker_model_credentials.h"

namespace qfh::test {

// Pairs through the service the node points at (QUIBB_API_BASE) with the model's
// approval, then puts the folder back to the moment before the rename: the credential
// in ".new" alone, the record of the code (spent at the service) still pending, and
// nothing the tick writes after the store. The staged token, or an error text.
inline Result<std::string> stage_unrenamed_pickup(const std::filesystem::path& data_dir, WorkerModel& model) {
  namespace fs = std::filesystem;
  const fs::path pending = data_dir / "pairing-pending.json";
  std::string pending_text;
  auto paired = pair_node_with(data_dir, [&]() -> Status {
    pending_text = read_file(pending);
    if (!model.approve_latest()) return fail("nothing to approve");
    return {};
  });
  if (!paired) return fail(paired.error());
  const auto token = paired->find("token");
  if (token == paired->end() || !token->is_string()) return fail("no token stored");
  std::error_code ec;
  fs::rename(data_dir / "worker-identity.json", data_dir / "worker-identity.json.new", ec);
  if (ec) return fail(ec.message());
  fs::remove(data_dir / "account-display.json", ec);
  write_file(pending, pending_text);
  return token->get<std::string>();
}

}  // namespace qfh::test
