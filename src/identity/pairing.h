#pragma once
// Pairing the PC with an account: the pairing tick (start, pending code, pickup),
// its replies, and the bodies of the pairing commands.

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/data_dir_table.h"
#include "core/flags.h"
#include "core/state_files.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kPairStartPath = "/node/v1/worker/pair/start";
inline constexpr std::string_view kPairPickupPath = "/node/v1/worker/pair/pickup";
inline constexpr int kPairingTimeoutSecs = 15;
inline constexpr int kReconnectRevokeTimeoutSecs = 5;


// The edges a pairing tick touches besides files and the network; empty members
// take the production forms.
struct PairingEdges {
  std::function<std::string()> now_utc_text;                                 // the clock as a UTC text
  std::function<void(const std::filesystem::path& identity_path)> sync_gpu;  // records the GPU uuid
};

// One pairing step. A PairingReply, or the error text of an unreadable state file,
// a start answer that is not JSON, an unwritable pending record or an identity that
// cannot be read back after it was stored. The pickup that stored its credential is
// "paired" even when a record after it could not be written: the reply then names it
// (`account_display_error`, `gpu_uuid_error`), as does an identity whose hardening
// failed (`hardening_error`).
Result<json> pairing_tick(const std::filesystem::path& data_dir, const PairingEdges& edges = {});

// The reply for a paired PC (before `ui` and `ok`); never holds the token.
json paired_reply(const json& identity);

// Sets `ui` and `ok` from the reply's status and the identity file as it is now.
json finish_pairing_reply(const std::filesystem::path& data_dir, json reply);
// A "paired" reply without a saved credential becomes the "Credential was not saved." failure.
json pairing_ui_state(const std::string& status, json reply, bool identity_present, bool token_nonempty);

// The pairing state from the files alone: no network, no writes, never fails.
json pairing_status(const std::filesystem::path& data_dir);

// Blocking bodies of pair_tick_native and new_pairing_code_native.
Result<json> pair_tick_blocking(const AppDataDirFn& shell_app_data_dir, const PairingEdges& edges = {});
Result<json> new_pairing_code_blocking(const AppDataDirFn& shell_app_data_dir,
                                       const PairingEdges& edges = {});

// Repairs an unusable pairing and pairs again under PAIRING_BUSY.
Result<json> reconnect_pairing(const std::filesystem::path& data_dir, const PairingEdges& edges = {});

// The --pair-tick mode: one tick on the data directory (or ".").
Result<json> pair_tick_cli(const std::filesystem::path& data_dir);

}  // namespace qfh
