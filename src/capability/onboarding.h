#pragma once
// The connect-GPU view (where this PC stands: GPU, pairing, qualification,
// availability, the running job and the last job's earnings) and the record of the
// last completed job ("last-completed-job.json").

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "capability/readiness_inputs.h"
#include "core/data_dir_table.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kLastJobSchema = "quibb.framehopper-last-job.v1";

std::filesystem::path last_job_record_path(const std::filesystem::path& data_dir);

// The record of a completed job from the service's completion reply body:
// {schema, job_id, receipt_id (text or null), receipt_verified[, usd_earned]}, the
// amount in dollars with exactly two decimals. Nothing for a blank job id or a
// record that would carry secret material. Pure.
std::optional<json> build_last_job_record(std::string_view job_id, const json& reply);

// The OnboardingStatus object (19 keys). Missing or unreadable inputs give their
// defaults; never fails. `edges` reach the GPU query and the readiness inputs.
json connect_gpu_status(const std::filesystem::path& data_dir, const ReadinessEdges& edges = {});

}  // namespace qfh
