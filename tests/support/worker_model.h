#pragma once
// A stateful model of the worker API that plugs into the service double as a
// handler: pairing start and pickup with approval by the test, the credentials it
// hands out, and a control path for a test or a demo script driving a standalone
// double. Scripted replies queued on the double still win over the model.
//
// Routes come in groups, each defined in a file of its own:
//   worker_model_pairing.cpp      pair/start, pair/pickup
//   worker_model_control.cpp      /__control/... (never under /node/v1/worker/)
//   worker_model_credentials.cpp  credential/renew, credential/revoke
//   worker_model_capability.cpp   capability (and its control route)
// A group is a member function that registers its routes with add_route; the
// constructor calls every group's function.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/service_double.h"

namespace qfh::test {

inline constexpr std::string_view kControlPrefix = "/__control/";

// One credential the model issued.
struct ModelCredential {
  std::string token;
  std::string credential_id;
  std::string issued_at;  // UTC texts
  std::string expires_at;
  nlohmann::json scopes = nlohmann::json::array({"worker"});
  bool revoked = false;
};

// One capability report the model accepted.
struct ModelCapabilityReport {
  std::string worker_id;  // the worker whose credential sent it
  std::string body;       // the request body as received
  nlohmann::json report;  // the body parsed
  int status = 0;         // the answer: 201 for a worker's first report, 200 after
};

// A job the model hands out (worker_model_jobs.cpp).
struct ModelJob {
  nlohmann::json job;  // as claimed: job_id, attempt_id, lease_id, fencing_token, ...
  std::string input;   // the .blend bytes the input route serves
  bool claimed = false;
};

// A completion the model received, with its verdict.
struct ModelCompletion {
  std::string job_id;
  RecordedRequest request;
  int status = 0;          // the answer: 200, 409 (stale lease) or 422 (bad artifact)
  std::string problem;     // why it was refused; empty when accepted
};

// A failure report the model received.
struct ModelFailure {
  std::string job_id;
  RecordedRequest request;
  nlohmann::json body;
};

// One benchmark session the model opened, and the submissions made into it.
struct ModelBenchSession {
  std::string session_id;
  std::string challenge;
  std::string worker_id;
  std::string contract_hash;
  std::string runtime_hash;
  bool used = false;
};
struct ModelBenchSubmission {
  std::string worker_id;
  std::string session_id;            // as the headers named it
  int status = 0;                    // the answer
  std::string error;                 // the refusal, empty when judged
  nlohmann::json manifest;           // the bundle's manifest, when it was read
  std::vector<std::string> members;  // the bundle's members, in order
  std::vector<std::string> payload;  // the payload tar's entries, in order
  std::string file_name;             // the form part's file name
  std::uint64_t bytes = 0;           // the bundle's size
};

// A worker created by a completed pickup.
struct ModelWorker {
  std::string worker_id;
  std::string node_id;
  std::string account_display;
  ModelCredential credential;             // the one in force
  std::vector<ModelCredential> previous;  // replaced by renewals, oldest first
};

// One pairing session, from pair/start on.
struct PairingSession {
  std::string pairing_code;
  std::string pairing_session_id;
  std::string expires_at;  // UTC text
  std::uint64_t expires_unix = 0;
  bool approved = false;
  bool expired = false;         // expired by the test (the clock expires it too)
  bool picked_up = false;       // the credential was handed out
  std::string account_display;  // set on approval
  std::string worker_id;        // set when picked up
  int pickups = 0;              // pickup requests seen for this code
};

class WorkerModel {
 public:
  struct Options {
    std::uint64_t pairing_ttl_secs = 600;  // life of a pairing code
    std::uint64_t credential_ttl_secs = 30 * 86'400;
    std::string account_display = "Test Owner";  // default display on approval
    // Unix seconds now; empty: the system clock.
    std::function<std::uint64_t()> now_unix;
    // The digests a benchmark session expects; empty: this build's pins.
    std::string bench_contract_hash;
    std::string bench_runtime_hash;
  };

  WorkerModel();
  explicit WorkerModel(Options options);
  WorkerModel(const WorkerModel&) = delete;
  WorkerModel& operator=(const WorkerModel&) = delete;

  // Adds the model as a handler of the double. The model must outlive the double's serving.
  void attach(ServiceDouble& service);
  // The handler itself: answers requests to a route of the model, else nullopt.
  Handler handler();

  // ---- test-facing: pairing ---------------------------------------------------------
  // Marks the code approved by the owner; false when no such code was handed out.
  bool approve(std::string_view pairing_code, std::optional<std::string> account_display = std::nullopt);
  // Approves the newest session; its code, or nullopt when there is none.
  std::optional<std::string> approve_latest(std::optional<std::string> account_display = std::nullopt);
  // Makes the code answer "expired" from now on; false when unknown.
  bool expire(std::string_view pairing_code);
  std::optional<PairingSession> session(std::string_view pairing_code) const;
  std::vector<PairingSession> sessions() const;

  // ---- test-facing: workers and credentials -----------------------------------------
  std::optional<ModelWorker> worker(std::string_view worker_id) const;
  std::vector<ModelWorker> workers() const;
  // The worker whose credential in force has this token (revoked or not).
  std::optional<ModelWorker> worker_by_token(std::string_view token) const;

  // ---- test-facing: capability (worker_model_capability.cpp) -----------------------
  // Every accepted report, oldest first.
  std::vector<ModelCapabilityReport> capability_reports() const;

  // ---- test-facing: jobs (worker_model_jobs.cpp) -----------------------------------
  // Queues a job for the next claim; unset lease members are filled in when claimed.
  void queue_job(nlohmann::json job, std::string input);
  std::vector<ModelCompletion> completions() const;
  std::vector<ModelFailure> failures() const;
  std::vector<ModelJob> jobs() const;
  // ---- test-facing: benchmark (worker_model_benchmark.cpp) ------------------------
  std::vector<ModelBenchSession> bench_sessions() const;
  std::vector<ModelBenchSubmission> bench_submissions() const;
  // The answer to a valid bundle from now on (default 201 VERIFIED with an id).
  void set_bench_verdict(int status, nlohmann::json body);

  // The whole state as JSON (what GET /__control/state answers); tokens included,
  // it is a test double.
  nlohmann::json state_json() const;

  std::uint64_t now_unix() const;

 protected:
  // A route body runs with the model's mutex held.
  using Route = std::function<Reply(const RecordedRequest&)>;
  void add_route(std::string method, std::string path, Route route);

  // Route groups (one file each).
  void add_pairing_routes();     // worker_model_pairing.cpp
  void add_control_routes();     // worker_model_control.cpp
  void add_credential_routes();  // worker_model_credentials.cpp; its call in the constructor
                                 // (worker_model.cpp) lands with that file
  void add_capability_routes();  // worker_model_capability.cpp
  void add_job_routes();         // worker_model_jobs.cpp
  void queue_job_locked(nlohmann::json job, std::string input);
  void add_benchmark_routes();   // worker_model_benchmark.cpp

  // Helpers for route bodies (mutex held).
  ModelCredential issue_credential_locked();
  std::string next_id_locked(std::string_view prefix);
  PairingSession* find_session_locked(std::string_view pairing_code);
  // Approves the code, or the newest session when no code is given; the code approved.
  std::optional<std::string> approve_locked(std::optional<std::string_view> pairing_code,
                                            std::optional<std::string> account_display);
  nlohmann::json state_json_locked() const;
  ModelWorker* find_worker_locked(std::string_view worker_id);
  ModelWorker* find_worker_by_token_locked(std::string_view token);
  bool session_expired_locked(const PairingSession& session) const;
  nlohmann::json session_json_locked(const PairingSession& session) const;
  nlohmann::json worker_json_locked(const ModelWorker& worker) const;

  // The JSON body of a request; nullopt when it is not JSON.
  static std::optional<nlohmann::json> json_body(const RecordedRequest& request);
  // "Bearer <token>" of the request's authorization header, else nullopt.
  static std::optional<std::string> bearer_token(const RecordedRequest& request);
  static Reply error_reply(int status, std::string_view error);

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<PairingSession> sessions_;  // in start order
  std::vector<ModelWorker> workers_;      // in pickup order
  // Accepted capability reports, in arrival order.
  std::vector<ModelCapabilityReport> capability_reports_;
  std::uint64_t serial_ = 0;
  std::vector<ModelJob> jobs_;  // in queue order
  std::vector<ModelCompletion> completions_;
  std::vector<ModelFailure> failures_;
  std::vector<ModelBenchSession> bench_sessions_;
  std::vector<ModelBenchSubmission> bench_submissions_;
  std::optional<std::pair<int, nlohmann::json>> bench_verdict_;
};

}  // namespace qfh::test
