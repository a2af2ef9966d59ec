#pragma once
// Whether a stored qualification or publication still belongs to the GPU in the
// PC and to this worker. Pure: no files, no clock, no state.

#include <string>
#include <string_view>

namespace qfh {

// Trimmed, ASCII letters lower-cased, one leading "nvidia geforce ", "nvidia " or
// "geforce " removed, words rejoined with single spaces.
std::string normalize_gpu_name(std::string_view name);

// Trimmed uuids equal and non-empty, normalised names equal and non-empty.
bool gpu_identity_matches(std::string_view uuid_a, std::string_view name_a, std::string_view uuid_b,
                          std::string_view name_b);

// The flag set, worker id B and GPU uuid B non-empty, and A equal to B (untrimmed).
bool gpu_evidence_matches(bool flag, std::string_view worker_id_a, std::string_view gpu_uuid_a,
                          std::string_view worker_id_b, std::string_view gpu_uuid_b);

}  // namespace qfh
