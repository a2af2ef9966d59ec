/*
 * Builds the record of the last completed job from a completion reply, and gathers the connect-GPU
 * view from state files, a GPU query and process flags. The record is only built here, not
 * written; the view reads its members back from the last-job file. The view is more than a read:
 * it reconciles availability and finishes a staged identity first, and the later reads depend on
 * that order. Inputs that are absent leave empty, false or null values in the view.
 */
#include "capability/onboarding.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "availability/availability.h"
#include "base/json_members.h"
#include "base/text.h"
#include "capability/selfproof.h"
#include "core/flags.h"
#include "core/gpu.h"
#include "core/job_phase.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "identity/record.h"

namespace qfh {

namespace {

namespace fs = std::filesystem;

// Keys of a completion reply that give the amount in cents, in order of preference.
constexpr std::array<std::string_view, 3> kCentsKeys = {"provider_balance_cents", "earned_cents",
                                                        "worker_earned_cents"};

// Only a JSON true counts; the text "true", the number 1 and a missing member (null pointer) do
// not.
bool is_true(const json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Integer arithmetic only, so every digit of a large amount survives.
std::string dollars_from_cents(std::uint64_t cents) {
  // The remainder is written as two separate digits so that a leading zero is kept: 12345 gives
  // "123.45" and 7 gives "0.07".
  const std::uint64_t rest = cents % 100;
  return std::to_string(cents / 100) + "." + static_cast<char>('0' + rest / 10) +
         static_cast<char>('0' + rest % 10);
}

// A finite, non-negative dollar number rounded to two decimals (the exact binary
// value rounded to nearest); whole numbers are written without a detour through double.
std::string dollars_text(const json& number) {
  // A double holds integers exactly only up to 2^53, so a larger whole amount could change its
  // digits on the way through it.
  if (auto whole = json_unsigned(&number)) return std::to_string(*whole) + ".00";
  const double value = number.get<double>() + 0.0;  // no "-0.00"
  std::array<char, 400> buffer{};                   // the largest double has 309 digits
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 2);
  // A failed conversion gives the empty text, which the caller treats as no amount.
  return ec == std::errc() ? std::string(buffer.data(), end) : std::string();
}

// The first usable amount of the reply, in dollars with two decimals.
std::optional<std::string> earned_usd(const json& reply) {
  // A cents key that is missing or not usable is passed over for the next one. The first usable
  // one wins over any dollar member, even when it is zero.
  for (std::string_view key : kCentsKeys) {
    if (auto cents = json_unsigned(json_member(reply, key))) return dollars_from_cents(*cents);
  }
  const json* dollars = json_member(reply, "usd_earned");
  // The second name is tried only when the first is no number. A negative "usd_earned" therefore
  // ends the search without an amount, whatever "earned_usd" holds.
  if (dollars == nullptr || !dollars->is_number()) dollars = json_member(reply, "earned_usd");
  if (dollars == nullptr || !dollars->is_number()) return std::nullopt;
  if (dollars->is_number_float()) {
    const double value = dollars->get<double>();
    // NaN and infinity have no decimal amount and a negative sum is no earning, so the amount is
    // dropped and the record can still be built.
    if (!std::isfinite(value) || value < 0) return std::nullopt;
  } else if (!json_unsigned(dollars)) {
    return std::nullopt;  // a negative integer
  }
  std::string text = dollars_text(*dollars);
  if (text.empty()) return std::nullopt;
  return text;
}

// A top-level "receipt_id" that is a string decides alone: if it is blank the result is empty, and
// the nested receipt is not consulted.
std::string receipt_id_of(const json& reply) {
  if (const json* id = json_member(reply, "receipt_id"); id != nullptr && id->is_string()) {
    return trim_unicode(id->get_ref<const std::string&>());
  }
  if (const json* receipt = json_member(reply, "receipt"); receipt != nullptr && receipt->is_object()) {
    return trim_unicode(json_member_text(*receipt, "id"));
  }
  return {};
}

// One positive sign is enough, at the top level or inside the receipt; a false in one place does
// not outweigh a true in another.
bool receipt_verified_of(const json& reply) {
  if (is_true(json_member(reply, "receipt_verified")) || is_true(json_member(reply, "verified"))) return true;
  const json* receipt = json_member(reply, "receipt");
  if (receipt == nullptr || !receipt->is_object()) return false;
  if (is_true(json_member(*receipt, "verified"))) return true;
  const json* state = json_member(*receipt, "verification_state");
  return state != nullptr && state->is_string() && state->get_ref<const std::string&>() == "VERIFIED";
}

}  // namespace

fs::path last_job_record_path(const fs::path& data_dir) {
  return data_dir / kLastJobFile;
}

std::optional<json> build_last_job_record(std::string_view job_id, const json& reply) {
  const std::string id = trim_unicode(job_id);
  if (id.empty()) return std::nullopt;
  const std::string receipt_id = receipt_id_of(reply);
  // A reply may claim verification without naming a receipt; the record then says false, since
  // there is no receipt the claim could refer to.
  const bool verified = !receipt_id.empty() && receipt_verified_of(reply);

  json record{{"schema", kLastJobSchema},
              {"job_id", id},
              {"receipt_id", receipt_id.empty() ? json(nullptr) : json(receipt_id)},
              {"receipt_verified", verified}};
  // Without a usable amount the key is left out, which differs from a zero amount written as
  // "0.00".
  if (auto usd = earned_usd(reply)) record["usd_earned"] = *usd;
  // Checked once the record is complete, so the texts copied from the reply are covered too.
  if (json_contains_secret_material(record)) return std::nullopt;
  return record;
}

json connect_gpu_status(const fs::path& data_dir, const ReadinessEdges& edges) {
  reconcile_availability(data_dir);
  const GpuInfo gpu = edges.gpu ? edges.gpu() : query_windows_gpu();
  // A credential staged but not renamed is the identity: finished before the read
  // (one that cannot be finished stays, and the PC reads as it stands).
  (void)promote_staged_identity(worker_identity_path(data_dir));
  std::optional<json> identity = read_state_file(worker_identity_path(data_dir));
  // Dropping a non-object here lets the display text and the readiness reason treat it like a
  // missing file.
  if (identity && !identity->is_object()) identity.reset();  // no identity record
  const QualificationCheck check = self_proof_qualification_check(data_dir, edges.gpu);
  const std::string display = identity ? identity_display_text(*identity).value_or("") : std::string();
  const std::string status = capability_readiness_reason(data_dir, identity, gpu.uuid, edges);

  std::string last_job_id;
  std::string receipt_id;
  bool receipt_verified = false;
  // Stays null when there is no record or the record has no amount, so unknown earnings are not
  // shown as zero.
  json usd_earned = nullptr;
  if (const std::optional<json> last = read_state_file(last_job_record_path(data_dir))) {
    last_job_id = json_member_text(*last, "job_id");
    receipt_id = json_member_text(*last, "receipt_id");
    receipt_verified = is_true(json_member(*last, "receipt_verified"));
    if (const json* usd = json_member(*last, "usd_earned")) usd_earned = *usd;
  }

  // Repeated because the checks above take time. The stored value and the process's flag are read
  // right after it, and both must be on for the PC to count as available.
  reconcile_availability(data_dir);
  const bool available = read_availability_file(data_dir) && AVAILABILITY_ON.load();
  // "may_claim" follows the readiness reason alone, which was determined before "available" was
  // read, so the two describe slightly different moments. "benchmark_verified" and
  // "qualification_match" carry the same value.
  return json{{"gpu_uuid", gpu.uuid},
              {"gpu_model", gpu.name},
              {"vram", gpu.memory_total},
              {"driver", gpu.driver_version},
              {"execution_backend", gpu_public_reply(gpu)["execution_backend"]},
              {"paired", check.paired},
              {"account_display", display},
              {"benchmark_verified", check.qualified},
              {"qualification_match", check.qualified},
              {"qualification_foreign", check.gpu_changed},
              {"available", available},
              {"may_claim", status == kReadyAvailableIdle},
              {"onboarding_status", status},
              {"job_phase", job_phase_get()},
              {"job_in_flight", JOB_IN_PROGRESS.load()},
              {"last_job_id", last_job_id},
              {"receipt_id", receipt_id},
              {"receipt_verified", receipt_verified},
              {"usd_earned", usd_earned}};
}

}  // namespace qfh
