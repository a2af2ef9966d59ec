/*
 * Keeps the availability switch as a small JSON record and answers whether it is in effect. The
 * writing functions take AVAILABILITY_LOCK and share write_record, which takes no lock itself
 * because the mutex is not recursive. Both availability_effective overloads reconcile first, then
 * combine the stored switch with AVAILABILITY_ON.
 */
#include "availability/availability.h"

#include <nlohmann/json.hpp>

#include "core/state_files.h"

namespace qfh {

std::filesystem::path availability_path(const std::filesystem::path& data_dir) {
  return data_dir / kAvailabilityFile;
}

namespace {

// The write itself; the caller holds AVAILABILITY_LOCK.
Status write_record(const std::filesystem::path& data_dir, bool available) {
  const nlohmann::json record = {{"schema", kAvailabilitySchema}, {"available", available}};
  return write_json_atomic(availability_path(data_dir), record);
}

}  // namespace

Status write_availability(const std::filesystem::path& data_dir, bool available) {
  std::lock_guard<std::mutex> lock(AVAILABILITY_LOCK);
  return write_record(data_dir, available);
}

void put_availability_error(nlohmann::json& reply, const Status& written) {
  put_write_error(reply, kAvailabilityError, written);
}

Status store_availability(const std::filesystem::path& data_dir, bool available) {
  std::lock_guard<std::mutex> lock(AVAILABILITY_LOCK);
  Status written = write_record(data_dir, available);
  if (written) AVAILABILITY_ON.store(available);
  return written;
}

bool read_availability_file(const std::filesystem::path& data_dir) {
  const Result<std::optional<nlohmann::json>> read = read_json_file(availability_path(data_dir));
  // A failed read and a read that yields no value both count as off.
  if (!read || !read->has_value()) return false;
  const nlohmann::json& record = **read;
  if (!record.is_object()) return false;
  const auto it = record.find("available");
  // The type is tested before get, which throws on a mismatch; a record holding 1 or "true"
  // therefore reads as off.
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

void reconcile_availability(const std::filesystem::path& data_dir) {
  std::lock_guard<std::mutex> lock(AVAILABILITY_LOCK);
  // exchange returns the old value, so exactly one call in the process sees false here.
  const bool first = !AVAILABILITY_RECONCILED.exchange(true);
  // If store_availability already turned the switch on, the file holds this run's choice and must
  // not be reset.
  if (first && !AVAILABILITY_ON.load()) {
    (void)write_record(data_dir, false);  // a failed write still leaves the flag off
  }
}

bool availability_effective(const std::filesystem::path& data_dir) {
  reconcile_availability(data_dir);
  return read_availability_file(data_dir) && AVAILABILITY_ON.load();
}

// The caller may have read stored_on before the reconcile below reset the file; a stale true is
// still answered with false, because AVAILABILITY_ON is off then.
bool availability_effective(const std::filesystem::path& data_dir, bool stored_on) {
  reconcile_availability(data_dir);
  return stored_on && AVAILABILITY_ON.load();
}

}  // namespace qfh
