#pragma once
// Publication of the capability report to the worker API, and the record of the
// last accepted publication that carried a self-proof ("capability-publication.json").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "capability/selfproof.h"
#include "core/data_dir_table.h"
#include "identity/renewal.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kCapabilityPath = "/node/v1/worker/capability";
inline constexpr int kCapabilityTimeoutSecs = 15;
inline constexpr std::string_view kCapabilityPublicationSecret = "capability_publication_secret";
// A publication is fresh while it is at most this many seconds old.
inline constexpr std::uint64_t kCapabilityFreshSecs = 720;

struct CapabilityPublishResult {
  std::uint16_t status = 0;  // the HTTP status
  bool published = false;    // the publication record was written
};

// What a publication reaches outside; an empty member means the production form
// (post_worker_api, query_windows_gpu, now_utc_text, now_unix_secs).
struct CapabilityPublishEdges {
  WorkerApiPostFn post;
  GpuQueryFn gpu;
  // The stored GPU evidence for the identity (load_self_proof_evidence).
  std::function<std::optional<json>(const json& identity)> evidence;
  std::function<std::string()> now_text;
  UnixNowFn now_unix;
};

std::filesystem::path capability_publication_path(const std::filesystem::path& data_dir);

// The publication record. Pure.
json build_capability_publication(const json& identity, std::string_view reported_at,
                                  std::string_view report_sha256, std::uint64_t published_unix);

// The time of a publication record: `published_unix` when it is a whole number above
// 0, else `reported_at` read as parse_utc_timestamp_untrimmed reads it. nullptr: no record.
std::optional<std::uint64_t> publication_unix_time(const json* publication);

// `capability_published` is the JSON value true.
bool capability_publication_published(const json* publication);

// Published, its time (publication_unix_time) known and not 0, and now minus that
// time (0 when negative) at most kCapabilityFreshSecs. nullptr: no record.
bool capability_publication_fresh(const json* publication, std::uint64_t now_unix);

// Sends the capability report built from the identity and the stored evidence
// (which may be backfilled), records the credential status from the HTTP status,
// and on a 2xx answer to a report with a self-proof writes the publication record.
// Every HTTP status is a success. Errors: the client's text (nothing written),
// "capability_publication_secret" (a report or record holding secret material;
// a report is then not sent), or the write's text.
Result<CapabilityPublishResult> publish_capability(const json& identity,
                                                   const std::filesystem::path& data_dir,
                                                   const CapabilityPublishEdges& edges = {});

}  // namespace qfh
