// Pairing routes of the worker model: pair/start hands out a code, pair/pickup
// answers 202 until the test approves the code, then 200 with the credential once.

#include "base/digest.h"
#include "base/time_text.h"
#include "support/worker_model.h"

namespace qfh::test {

using nlohmann::json;

void WorkerModel::add_pairing_routes() {
  add_route("POST", "/node/v1/worker/pair/start", [this](const RecordedRequest&) {
    PairingSession session;
    // The serial feeds both the code and the session id. The id is "ps_" and the first 16 hex
    // digits of a SHA-256 over "session" and the serial, so it follows from the serial alone.
    const std::string serial = next_id_locked("");
    session.pairing_code = "QF-" + serial;
    session.pairing_session_id = "ps_" + qfh::sha256_hex("session" + serial).substr(0, 16);
    session.expires_unix = now_unix() + options_.pairing_ttl_secs;
    // Derived from expires_unix, so the text the client sees and the number the model keeps name
    // the same instant.
    session.expires_at = qfh::utc_text_from_unix(session.expires_unix);
    sessions_.push_back(session);
    return Reply::json(200, json{{"pairing_code", session.pairing_code},
                                 {"pairing_session_id", session.pairing_session_id},
                                 {"expires_at", session.expires_at}});
  });

  add_route("POST", "/node/v1/worker/pair/pickup", [this](const RecordedRequest& request) {
    const auto body = json_body(request);
    if (!body || !body->is_object()) return error_reply(400, "invalid_json_body");
    const auto code = body->find("pairing_code");
    if (code == body->end() || !code->is_string()) return error_reply(400, "pairing_code_required");
    PairingSession* session = find_session_locked(code->get_ref<const std::string&>());
    if (!session) return error_reply(400, "unknown_pairing_code");
    // Counted as soon as the code is known, so polls that end in a mismatch, an expiry or a 202
    // are included.
    ++session->pickups;
    const auto id = body->find("pairing_session_id");
    if (id == body->end() || !id->is_string() || *id != session->pairing_session_id)
      return error_reply(400, "pairing_session_mismatch");
    // Expiry is tested before the consumed and approved states, so an expired session answers 410
    // even if it was approved in time or already picked up.
    if (session_expired_locked(*session)) return error_reply(410, "EXPIRED");
    if (session->picked_up) return error_reply(400, "pairing_code_consumed");
    if (!session->approved) return Reply::json(202, json{{"pending", true}});

    ModelWorker worker;
    worker.worker_id = next_id_locked("wk_");
    worker.node_id = next_id_locked("node_");
    worker.account_display = session->account_display;
    worker.credential = issue_credential_locked();
    // Marked before the reply is built, which makes the credential a one-time answer: a client
    // that loses this reply gets "pairing_code_consumed" on its next try.
    session->picked_up = true;
    session->worker_id = worker.worker_id;
    workers_.push_back(worker);

    // Refers to the local worker, not to the copy just stored in workers_.
    const ModelCredential& c = worker.credential;
    json reply{{"worker_id", worker.worker_id},
               {"node_id", worker.node_id},
               {"credential",
                {{"token", c.token},
                 {"credential_id", c.credential_id},
                 {"issued_at", c.issued_at},
                 {"expires_at", c.expires_at},
                 {"scopes", c.scopes}}}};
    // The key is left out when the approval gave no account name, instead of being sent as empty
    // text.
    if (!worker.account_display.empty()) reply["account_display_name"] = worker.account_display;
    return Reply::json(200, reply);
  });
}

}  // namespace qfh::test
