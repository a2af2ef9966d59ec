#pragma once
// Availability: the owner's stored choice ("availability.json") and the
// process-wide flag that only a successful set in this process raises. The node
// counts as available only when both say yes, so every run starts unavailable.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/data_dir_table.h"

namespace qfh {

inline constexpr std::string_view kAvailabilitySchema = "quibb.framehopper-availability.v1";

// Set by store_availability after a successful write, and only there.
inline std::atomic<bool> AVAILABILITY_ON{false};
// Swapped to true by the first reconcile_availability of the process.
inline std::atomic<bool> AVAILABILITY_RECONCILED{false};
// Held by write_availability, store_availability and reconcile_availability for
// their whole run.
inline std::mutex AVAILABILITY_LOCK;

std::filesystem::path availability_path(const std::filesystem::path& data_dir);

// Under the lock: writes {"available", "schema"}; leaves AVAILABILITY_ON alone. The
// write's error text.
Status write_availability(const std::filesystem::path& data_dir, bool available);

// A failed off-write's text under "availability_error" of an object reply; a
// successful write leaves the reply as it was.
void put_availability_error(nlohmann::json& reply, const Status& written);

// Under the lock: writes, and on success only stores the value into AVAILABILITY_ON.
Status store_availability(const std::filesystem::path& data_dir, bool available);

// `available` when it is a JSON boolean; false for an absent, unreadable or odd file.
bool read_availability_file(const std::filesystem::path& data_dir);

// The first call of the process rewrites the file to false unless this process
// has already turned availability on; later calls only take and release the lock.
void reconcile_availability(const std::filesystem::path& data_dir);

// reconcile_availability, then the file AND AVAILABILITY_ON.
bool availability_effective(const std::filesystem::path& data_dir);
// The same with the file's switch as the caller read it (read_availability_file).
bool availability_effective(const std::filesystem::path& data_dir, bool stored_on);

}  // namespace qfh
