#include "core/job_ids.h"

#include "base/text.h"

namespace qfh {

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<std::string> validate_job_id(std::string_view id) {
  std::string trimmed = trim_unicode(id);
  // Every accepted character is one ASCII byte, so the byte count is the length.
  if (trimmed.size() < 8 || trimmed.size() > 128) return fail(std::string(kInvalidJobId));
  if (!ascii_alnum(trimmed.front())) return fail(std::string(kInvalidJobId));
  for (char c : trimmed)
    if (!ascii_alnum(c) && c != '-' && c != '_') return fail(std::string(kInvalidJobId));
  return trimmed;
}

}  // namespace qfh
