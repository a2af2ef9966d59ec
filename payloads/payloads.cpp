/*
 * Embeds five files chosen by the build in the program's read-only data and hands each out as a
 * string_view. QFH_INCBIN emits a begin and an end label per file, the extern "C" declarations
 * give C++ those labels, and each accessor passes its pair to span. Nothing is copied or
 * allocated, so the views stay valid for the whole run.
 */
#include "payloads/payloads.h"

#include <cstdint>

#include "payloads/incbin.h"

// The paths come from the build (QFH_LIBSM_FILE, QFH_LIBICE_FILE: copies made only after the pin check).
QFH_INCBIN(qfh_payload_libsm, QFH_LIBSM_FILE);
QFH_INCBIN(qfh_payload_libice, QFH_LIBICE_FILE);
QFH_INCBIN(qfh_payload_zstd, QFH_ZSTD_FILE);
QFH_INCBIN(qfh_payload_kit, QFH_KIT_TAR_FILE);
QFH_INCBIN(qfh_payload_bootstrap, QFH_BOOTSTRAP_FILE);

extern "C" {
// These names must match the labels QFH_INCBIN builds from its first argument, or the link fails.
extern const char qfh_payload_libsm_begin[];
extern const char qfh_payload_libsm_end[];
extern const char qfh_payload_libice_begin[];
extern const char qfh_payload_libice_end[];
extern const char qfh_payload_zstd_begin[];
extern const char qfh_payload_zstd_end[];
extern const char qfh_payload_kit_begin[];
extern const char qfh_payload_kit_end[];
extern const char qfh_payload_bootstrap_begin[];
extern const char qfh_payload_bootstrap_end[];
}

namespace qfh::payloads {

namespace {
std::string_view span(const char* begin, const char* end) {
  // To the compiler the labels are two unrelated arrays, so the length is taken on integers;
  // subtracting the pointers themselves would be undefined.
  const auto b = reinterpret_cast<std::uintptr_t>(begin);
  const auto e = reinterpret_cast<std::uintptr_t>(end);
  return std::string_view(begin, e - b);
}
}  // namespace

std::string_view libsm_bytes() {
  return span(qfh_payload_libsm_begin, qfh_payload_libsm_end);
}
std::string_view libice_bytes() {
  return span(qfh_payload_libice_begin, qfh_payload_libice_end);
}
std::string_view zstd_bytes() {
  return span(qfh_payload_zstd_begin, qfh_payload_zstd_end);
}
std::string_view kit_bytes() {
  return span(qfh_payload_kit_begin, qfh_payload_kit_end);
}
std::string_view bootstrap_bytes() {
  return span(qfh_payload_bootstrap_begin, qfh_payload_bootstrap_end);
}

}  // namespace qfh::payloads
