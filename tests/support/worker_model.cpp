/*
 * Keeps pairing sessions and workers in memory and answers requests for them by looking up a route
 * by method and path. The constructor fills the route table once; the handler then takes the
 * model's mutex for the whole lookup and route body. Test-facing methods take the same mutex
 * themselves, while helpers ending in _locked expect it to be held already. The mutex is not
 * recursive, so a route body must call the _locked helpers and not the public methods that lock.
 */
#include "support/worker_model.h"

#include <cstdio>

#include "base/digest.h"
#include "base/time_text.h"
#include "core/secret_guard.h"

namespace qfh::test {

using nlohmann::json;

WorkerModel::WorkerModel() : WorkerModel(Options{}) {}

// Options are stored before the groups run. The handler captures this, so it stays tied to this
// one object, which fits the deleted copy operations.
WorkerModel::WorkerModel(Options options) : options_(std::move(options)) {
  add_pairing_routes();
  add_control_routes();
  add_credential_routes();
  add_capability_routes();
  add_job_routes();
  add_benchmark_routes();
}

void WorkerModel::attach(ServiceDouble& service) {
  service.add_handler(handler());
}

Handler WorkerModel::handler() {
  return [this](const RecordedRequest& request) -> std::optional<Reply> {
    std::lock_guard lock(mutex_);
    auto it = routes_.find({request.method, request.path});
    // Lookup is an exact match on both strings. A known path with another method is also a miss,
    // and nullopt leaves the request to whatever else the double has.
    if (it == routes_.end()) return std::nullopt;
    return it->second(request);
  };
}

void WorkerModel::add_route(std::string method, std::string path, Route route) {
  // Assignment replaces an earlier route with the same method and path, so the last registration
  // wins. No lock is taken: routes have to be in place before requests are served.
  routes_[{std::move(method), std::move(path)}] = std::move(route);
}

std::uint64_t WorkerModel::now_unix() const {
  // An injected clock is often called with the mutex held, so it must not call back into a method
  // of the model that locks.
  return options_.now_unix ? options_.now_unix() : qfh::now_unix_secs();
}

// ---- test-facing -------------------------------------------------------------------

bool WorkerModel::approve(std::string_view pairing_code, std::optional<std::string> account_display) {
  std::lock_guard lock(mutex_);
  return approve_locked(pairing_code, std::move(account_display)).has_value();
}

std::optional<std::string> WorkerModel::approve_latest(std::optional<std::string> account_display) {
  std::lock_guard lock(mutex_);
  return approve_locked(std::nullopt, std::move(account_display));
}

std::optional<std::string> WorkerModel::approve_locked(std::optional<std::string_view> pairing_code,
                                                       std::optional<std::string> account_display) {
  PairingSession* session = nullptr;
  if (pairing_code)
    session = find_session_locked(*pairing_code);
  else if (!sessions_.empty())
    session = &sessions_.back();
  if (!session) return std::nullopt;
  session->approved = true;
  // An empty display text passed by the caller is kept; only an absent one falls back to the
  // option. Expiry is not looked at here, so an expired session can be marked approved as well.
  session->account_display = account_display.value_or(options_.account_display);
  return session->pairing_code;
}

bool WorkerModel::expire(std::string_view pairing_code) {
  std::lock_guard lock(mutex_);
  PairingSession* session = find_session_locked(pairing_code);
  if (!session) return false;
  // This flag works apart from the clock and leaves expires_unix as it was.
  session->expired = true;
  return true;
}

std::optional<PairingSession> WorkerModel::session(std::string_view pairing_code) const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the test can read it after the lock is gone, but later changes do not show
  // in it.
  for (const auto& s : sessions_)
    if (s.pairing_code == pairing_code) return s;
  return std::nullopt;
}

std::vector<PairingSession> WorkerModel::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::optional<ModelWorker> WorkerModel::worker(std::string_view worker_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : workers_)
    if (w.worker_id == worker_id) return w;
  return std::nullopt;
}

std::vector<ModelWorker> WorkerModel::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

std::optional<ModelWorker> WorkerModel::worker_by_token(std::string_view token) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : workers_)
    if (w.credential.token == token) return w;
  return std::nullopt;
}

json WorkerModel::state_json() const {
  std::lock_guard lock(mutex_);
  return state_json_locked();
}

json WorkerModel::state_json_locked() const {
  json sessions = json::array();
  for (const auto& s : sessions_) sessions.push_back(session_json_locked(s));
  json workers = json::array();
  for (const auto& w : workers_) workers.push_back(worker_json_locked(w));
  return json{{"now_unix", now_unix()}, {"sessions", sessions}, {"workers", workers}};
}

// ---- helpers for route bodies ----------------------------------------------------------

std::string WorkerModel::next_id_locked(std::string_view prefix) {
  // One counter serves all prefixes, so numbers do not restart per kind: if the first id is
  // cred_000001, a session id taken next is bsess_000002. Six digits is a minimum width, and
  // larger numbers simply grow longer.
  ++serial_;
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(serial_));
  return std::string(prefix) + digits;
}

ModelCredential WorkerModel::issue_credential_locked() {
  // The clock is read once, so the two texts lie exactly the ttl apart, and a fixed clock makes
  // the token repeatable. The credential is only returned; the caller has to store it in a worker
  // before its token can be found.
  const std::uint64_t now = now_unix();
  ModelCredential credential;
  credential.credential_id = next_id_locked("cred_");
  // Tokens carry the service's worker-token prefix, as real ones do, so the
  // node's secret guards see them for what they are.
  credential.token = std::string(qfh::worker_token_prefix()) +
                     qfh::sha256_hex(credential.credential_id + std::to_string(now)).substr(0, 32);
  credential.issued_at = qfh::utc_text_from_unix(now);
  credential.expires_at = qfh::utc_text_from_unix(now + options_.credential_ttl_secs);
  return credential;
}

PairingSession* WorkerModel::find_session_locked(std::string_view pairing_code) {
  // The pointer leads into the vector and is valid only until sessions_ grows or the mutex is
  // released.
  for (auto& s : sessions_)
    if (s.pairing_code == pairing_code) return &s;
  return nullptr;
}

ModelWorker* WorkerModel::find_worker_locked(std::string_view worker_id) {
  for (auto& w : workers_)
    if (w.worker_id == worker_id) return &w;
  return nullptr;
}

ModelWorker* WorkerModel::find_worker_by_token_locked(std::string_view token) {
  // Only the credential in force is compared, so a token moved to previous by a renewal no longer
  // finds its worker. Revoked credentials still match, and callers must check that flag.
  for (auto& w : workers_)
    if (w.credential.token == token) return &w;
  return nullptr;
}

bool WorkerModel::session_expired_locked(const PairingSession& session) const {
  // The end is exclusive: with expires_unix 1600 the session is live at 1599 and expired at 1600.
  return session.expired || now_unix() >= session.expires_unix;
}

json WorkerModel::session_json_locked(const PairingSession& s) const {
  return json{{"pairing_code", s.pairing_code},
              {"pairing_session_id", s.pairing_session_id},
              {"expires_at", s.expires_at},
              {"approved", s.approved},
              {"expired", session_expired_locked(s)},
              {"picked_up", s.picked_up},
              {"account_display", s.account_display},
              {"worker_id", s.worker_id},
              {"pickups", s.pickups}};
}

namespace {

json credential_json(const ModelCredential& c) {
  return json{{"token", c.token},         {"credential_id", c.credential_id},
              {"issued_at", c.issued_at}, {"expires_at", c.expires_at},
              {"scopes", c.scopes},       {"revoked", c.revoked}};
}

}  // namespace

json WorkerModel::worker_json_locked(const ModelWorker& w) const {
  json previous = json::array();
  for (const auto& c : w.previous) previous.push_back(credential_json(c));
  return json{{"worker_id", w.worker_id},
              {"node_id", w.node_id},
              {"account_display", w.account_display},
              {"credential", credential_json(w.credential)},
              {"previous", previous}};
}

std::optional<json> WorkerModel::json_body(const RecordedRequest& request) {
  try {
    // Any valid JSON passes, including arrays and bare numbers, so callers that need an object
    // must check for it.
    return json::parse(request.body);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> WorkerModel::bearer_token(const RecordedRequest& request) {
  auto value = request.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is matched with exact case and one space. A value shorter than the scheme compares
  // unequal and gives nullopt.
  if (!value || value->compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  return value->substr(kScheme.size());
}

Reply WorkerModel::error_reply(int status, std::string_view error) {
  return Reply::json(status, json{{"error", std::string(error)}});
}

}  // namespace qfh::test
