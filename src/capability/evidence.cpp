#include "capability/evidence.h"

#include <string>

#include "base/text.h"
#include "core/job_ids.h"
#include "core/state_files.h"

namespace qfh {

json build_device_evidence(std::string_view job_id, std::string_view output_sha256,
                           std::string_view blender_log, const DeviceSelection& selection,
                           std::string_view host_gpu_uuid, std::string_view host_gpu_model) {
  // Cut first, so a huge log is never copied whole; an invalid byte counts as one
  // character and is kept as U+FFFD, so the record can always be written.
  // Every other copied text is decoded the same way: one bad byte in a GPU name must
  // not make the whole record unwritable.
  const std::string report = utf8_lossy(first_chars(blender_log, kDeviceEvidenceLogChars));
  return json{{"schema", kDeviceEvidenceSchema},
              {"job_id", utf8_lossy(job_id)},
              {"output_sha256", utf8_lossy(output_sha256)},
              {"proof", selection.proven ? "pass" : "fail"},
              {"reason", utf8_lossy(selection.reason)},
              {"backend", utf8_lossy(selection.backend)},
              {"gpu_uuid", utf8_lossy(selection.gpu_uuid)},
              {"gpu_index", selection.gpu_index ? json(*selection.gpu_index) : json(nullptr)},
              {"gpu_name", utf8_lossy(selection.gpu_name)},
              {"cpu_fallback", selection.cpu_fallback},
              {"host_gpu_uuid", utf8_lossy(host_gpu_uuid)},
              {"host_gpu_model", utf8_lossy(host_gpu_model)},
              {"blender_report", report}};
}

Status write_device_evidence(const std::filesystem::path& data_dir, std::string_view job_id,
                             std::string_view output_sha256, std::string_view blender_log,
                             const DeviceSelection& selection, std::string_view host_gpu_uuid,
                             std::string_view host_gpu_model) {
  const auto id = validate_job_id(job_id);
  if (!id) return fail(id.error());
  // A linked folder would take the files outside the data directory: nothing is written.
  const std::filesystem::path folder = data_dir / kDeviceEvidenceDir;
  if (auto made = ensure_state_folder(folder); !made) return made;
  // The temporary file is "<job id>.tmp" beside the target.
  return write_json_atomic(
      folder / (*id + ".json"),
      build_device_evidence(*id, output_sha256, blender_log, selection, host_gpu_uuid, host_gpu_model));
}

}  // namespace qfh
