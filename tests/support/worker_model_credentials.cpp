// Credential routes of the worker model: renew replaces the worker's credential in
// force, revoke marks it revoked. Faults (a 500, a hang, a reply without token) are
// set through a control route, see worker_model_credentials.h.

#include "support/worker_model_credentials.h"

#include <memory>

#include "core/http.h"
#include "core/state_files.h"
#include "identity/pairing.h"
#include "support/worker_model.h"

namespace qfh::test {

using nlohmann::json;

namespace {

// These are the mode names that the control route accepts. A mode added to a route must be listed
// here too, or known_mode refuses it with a 400.
const char* const kRenewModes[] = {"ok", "ok_without_scopes", "no_token", "error_500"};
const char* const kRevokeModes[] = {"ok", "error_500", "hang"};

// One instance is shared by the control route, which writes it, and by the renew and revoke
// routes, which read it on each request. A mode therefore stays in force until it is set again; it
// is not used up by one reply.
struct CredentialFaults {
  std::string renew = "ok";
  std::string revoke = "ok";
};

// N is deduced from the array argument, so a table can grow without a separate length to keep in
// step.
template <std::size_t N>
bool known_mode(const char* const (&modes)[N], const std::string& mode) {
  for (const char* m : modes)
    if (mode == m) return true;
  return false;
}

// The flags leave a key out altogether instead of sending it empty, so a client under test meets a
// reply where the member does not exist.
json credential_reply_json(const ModelCredential& c, bool with_scopes, bool with_token) {
  json credential{
      {"credential_id", c.credential_id}, {"issued_at", c.issued_at}, {"expires_at", c.expires_at}};
  if (with_token) credential["token"] = c.token;
  if (with_scopes) credential["scopes"] = c.scopes;
  return credential;
}

}  // namespace

void WorkerModel::add_credential_routes() {
  // Lives as long as the routes that capture it.
  auto faults = std::make_shared<CredentialFaults>();

  add_route("POST", std::string(kCredentialFaultsPath), [faults](const RecordedRequest& request) {
    const auto body = json_body(request);
    if (!body || !body->is_object()) return error_reply(400, "invalid_json_body");
    // Changes go into a copy that is stored only once both keys pass. With {"renew": "no_token",
    // "revoke": "bad"} the answer is 400 and renew keeps its former mode.
    CredentialFaults next = *faults;
    // Returns false only for a key that is present with a non-string or unknown value; an absent
    // key counts as success and leaves the mode as it was.
    auto take = [&](const char* key, auto known, std::string& mode) {
      const auto it = body->find(key);
      if (it == body->end()) return true;
      if (!it->is_string() || !known(it->get<std::string>())) return false;
      mode = it->get<std::string>();
      return true;
    };
    if (!take(
            "renew", [](const std::string& m) { return known_mode(kRenewModes, m); }, next.renew) ||
        !take(
            "revoke", [](const std::string& m) { return known_mode(kRevokeModes, m); }, next.revoke))
      return error_reply(400, "unknown_fault");
    *faults = next;
    return Reply::json(200, json{{"renew", faults->renew}, {"revoke", faults->revoke}});
  });

  add_route("POST", "/node/v1/worker/credential/renew", [this, faults](const RecordedRequest& request) {
    // This fault answers before the token is looked up, so the credential in force is not touched
    // and the same token can be tried again.
    if (faults->renew == "error_500") return error_reply(500, "internal_error");
    const auto token = bearer_token(request);
    ModelWorker* worker = token ? find_worker_by_token_locked(*token) : nullptr;
    if (!worker || worker->credential.revoked) return error_reply(401, "unauthorized");
    // The outgoing credential is saved before the next line overwrites it; in the other order it
    // would be lost.
    worker->previous.push_back(worker->credential);
    worker->credential = issue_credential_locked();
    // The two reply faults act after the credential has been replaced. Under "no_token" the model
    // has already moved to the new credential while the caller never learns its token.
    const bool with_scopes = faults->renew != "ok_without_scopes";
    const bool with_token = faults->renew != "no_token";
    return Reply::json(
        200, json{{"worker_id", worker->worker_id},
                  {"credential", credential_reply_json(worker->credential, with_scopes, with_token)}});
  });

  add_route("POST", "/node/v1/worker/credential/revoke", [this, faults](const RecordedRequest& request) {
    // Both faults come before the token check, so they apply to any caller and leave the
    // credential unrevoked.
    if (faults->revoke == "hang") {
      Reply reply;
      reply.hang = true;
      return reply;
    }
    if (faults->revoke == "error_500") return error_reply(500, "internal_error");
    const auto token = bearer_token(request);
    ModelWorker* worker = token ? find_worker_by_token_locked(*token) : nullptr;
    if (!worker) return error_reply(401, "unauthorized");
    // Revoking twice is no error: the second call with the same token gets 200 with another status
    // text and changes nothing.
    if (worker->credential.revoked) return Reply::json(200, json{{"status", "already_revoked"}});
    worker->credential.revoked = true;
    return Reply::json(200, json{{"status", "revoked"}, {"credential_id", worker->credential.credential_id}});
  });
}

Result<json> set_credential_faults(const std::string& origin, const json& faults) {
  HttpRequest request;
  request.url = origin + std::string(kCredentialFaultsPath);
  request.headers = {{"content-type", "application/json"}};
  request.body = faults.dump();
  request.timeout_secs = 5;
  // A transport failure, a status other than 200 and an answer that is not JSON all end as an
  // error text; no exception from the parser leaves this function.
  auto response = http_send(request);
  if (!response) return fail(response.error());
  if (response->status != 200) return fail("credential faults refused: " + response->body);
  try {
    return json::parse(response->body);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Result<json> pair_node_with_model(const std::filesystem::path& data_dir, WorkerModel& model) {
  return pair_node_with(data_dir, [&]() -> Status {
    if (!model.approve_latest()) return fail("nothing to approve");
    return {};
  });
}

// The order is fixed: the first tick must report "pending", since only then is there a code to
// approve, and the tick after the approval must report "paired". Any other status ends the run
// with the tick's JSON in the error text.
Result<json> pair_node_with(const std::filesystem::path& data_dir, const std::function<Status()>& approve) {
  PairingEdges edges;
  edges.sync_gpu = [](const std::filesystem::path&) {};
  auto started = pairing_tick(data_dir, edges);
  if (!started) return fail(started.error());
  if ((*started)["status"] != "pending") return fail("pairing did not start: " + started->dump());
  if (Status approved = approve(); !approved) return fail(approved.error());
  auto paired = pairing_tick(data_dir, edges);
  if (!paired) return fail(paired.error());
  if ((*paired)["status"] != "paired") return fail("pairing did not complete: " + paired->dump());
  auto stored = read_json_file(data_dir / "worker-identity.json");
  if (!stored) return fail(stored.error());
  // A read that succeeds can still hold no value, so the result is checked twice before the double
  // dereference.
  if (!stored->has_value()) return fail("no identity stored");
  return **stored;
}

}  // namespace qfh::test
