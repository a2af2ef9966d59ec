/*
 * Decides by text comparison whether two records mean the same GPU, or the same worker and GPU.
 * Names are normalised first, so "NVIDIA GeForce RTX 3080" and "rtx  3080" agree, while uuids keep
 * their letter case.
 */
#include "availability/gpu_identity.h"

#include <array>

#include "base/text.h"

namespace qfh {

std::string normalize_gpu_name(std::string_view name) {
  std::string lowered = ascii_lower(trim_unicode(name));
  // The prefix goes before the spaces are collapsed, so "nvidia  geforce x" keeps "geforce".
  constexpr std::array<std::string_view, 3> kPrefixes = {"nvidia geforce ", "nvidia ", "geforce "};
  // The longest prefix comes first and one at most is removed: if "nvidia " were tried first,
  // "nvidia geforce rtx 3080" would keep its "geforce".
  for (std::string_view prefix : kPrefixes) {
    if (starts_with(lowered, prefix)) {
      lowered.erase(0, prefix.size());
      break;
    }
  }
  std::string joined;
  for (const std::string& word : split_unicode_whitespace(lowered)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

bool gpu_identity_matches(std::string_view uuid_a, std::string_view name_a, std::string_view uuid_b,
                          std::string_view name_b) {
  const std::string a = trim_unicode(uuid_a);
  // Two empty uuids must not count as a match; a non-empty first one that equals the second proves
  // both are present.
  if (a.empty() || a != trim_unicode(uuid_b)) return false;
  const std::string normalized_a = normalize_gpu_name(name_a);
  return !normalized_a.empty() && normalized_a == normalize_gpu_name(name_b);
}

bool gpu_evidence_matches(bool flag, std::string_view worker_id_a, std::string_view gpu_uuid_a,
                          std::string_view worker_id_b, std::string_view gpu_uuid_b) {
  // Testing only side B for emptiness is enough, since the equalities carry it over to A.
  return flag && !worker_id_b.empty() && !gpu_uuid_b.empty() && worker_id_a == worker_id_b &&
         gpu_uuid_a == gpu_uuid_b;
}

}  // namespace qfh
