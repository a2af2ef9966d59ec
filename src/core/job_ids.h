#pragma once
// Job ids from the service become folder names, file names and parts of API paths,
// so every use passes this validator first.

#include <string>
#include <string_view>

#include "base/result.h"

namespace qfh {

inline constexpr std::string_view kInvalidJobId = "INVALID_JOB_ID";

// The id trimmed of white space when it is 8 to 128 characters of ASCII letters,
// digits, "-" and "_", starting with a letter or digit; else "INVALID_JOB_ID". Pure.
Result<std::string> validate_job_id(std::string_view id);

}  // namespace qfh
