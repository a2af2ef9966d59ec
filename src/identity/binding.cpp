#include "identity/binding.h"

#include "base/json_members.h"
#include "base/text.h"
#include "core/gpu.h"
#include "core/secret_guard.h"
#include "identity/record.h"

namespace qfh {

namespace {

Result<std::optional<json>> sync_gpu_uuid(const std::filesystem::path& identity_path, const std::string& uuid) {
  WriteErrors went_on;
  auto synced = update_worker_identity(identity_path, [&uuid](json& identity) -> Result<bool> {
    // Only an object has members to keep; anything else is left as it is.
    if (!identity.is_object()) return false;
    const auto fqual = identity.find("fqual_ref");
    if (fqual != identity.end() && fqual->is_string() && !is_blank(fqual->get_ref<const std::string&>())) {
      return false;  // a qualified identity keeps its GPU
    }
    identity["gpu_uuid"] = uuid;
    return true;
  }, went_on);
  // A sync left unhardened is not reported: the identity's next write hardens it again.
  (void)went_on;
  return synced;
}

}  // namespace

Status identity_sync_gpu_uuid_to(const std::filesystem::path& identity_path, std::string_view windows_uuid) {
  if (windows_uuid.empty()) return {};
  auto synced = sync_gpu_uuid(identity_path, std::string(windows_uuid));
  if (!synced) return fail(synced.error());
  return {};
}

Result<std::optional<json>> identity_synced_to(const std::filesystem::path& identity_path,
                                               std::string_view windows_uuid) {
  if (!windows_uuid.empty())
    if (auto synced = sync_gpu_uuid(identity_path, std::string(windows_uuid))) return synced;
  // As the sync does, a staged rewrite is finished before the read; one that cannot
  // be finished stays, and the file is read as it stands.
  (void)promote_staged_identity(identity_path);
  return read_json_file(identity_path);
}

Status identity_sync_gpu_uuid(const std::filesystem::path& identity_path) {
  // Asked before the lock: nvidia-smi has no time limit, the lock should be short.
  return identity_sync_gpu_uuid_to(identity_path, query_windows_gpu().uuid);
}

Status identity_bind_qualification(const std::filesystem::path& identity_path,
                                   std::string_view qualification_id) {
  if (qualification_id.empty()) return {};
  // Stored only when it can be sent on as a header value.
  if (!header_text_sendable(qualification_id)) return fail(std::string(kQualificationIdInvalid));
  const std::string id(qualification_id);
  WriteErrors went_on;
  auto outcome = update_worker_identity(identity_path, [&id](json& identity) -> Result<bool> {
    if (!identity.is_object()) return false;
    // Checked against the token stored now, under the identity lock.
    if (text_carries_secret(id, json_member_text(identity, "token")))
      return fail(std::string(kQualificationIdSecret));
    identity["fqual_ref"] = id;
    return true;
  }, went_on);
  // A binding left unhardened is not reported: the identity's next write hardens it again.
  (void)went_on;
  if (!outcome) return fail(outcome.error());
  return {};
}

std::optional<std::string> qualification_state_code(std::string_view state, std::string_view qualification_id,
                                                    std::string_view expected_uuid,
                                                    std::string_view reported_uuid) {
  if (state == "QUEUED") {
    return std::string(is_blank(qualification_id) ? kQueuedUnqualified : kNotVerified);
  }
  if (state == "VERIFIED") {
    if (is_blank(qualification_id)) return std::string(kQueuedUnqualified);
    const std::string expected = trim_unicode(expected_uuid);
    if (!expected.empty() && expected == trim_unicode(reported_uuid)) return std::nullopt;
    return std::string(kWslGpuMismatch);
  }
  return std::string(kNotVerified);
}

}  // namespace qfh
