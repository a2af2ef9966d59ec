// Control routes of the worker model, for a test or a demo script that drives a
// standalone double: approve or expire a pairing code, read the model's state.
// They live under /__control/, outside the worker API's paths.

#include "base/json_members.h"
#include "support/worker_model.h"

namespace qfh::test {

using nlohmann::json;

void WorkerModel::add_control_routes() {
  const std::string prefix(kControlPrefix);

  // {"pairing_code"?: code (default: the newest session), "account_display"?: text}
  add_route("POST", prefix + "approve", [this](const RecordedRequest& request) {
    const json body = json_body(request).value_or(json::object());
    const auto code = qfh::json_text(qfh::json_member(body, "pairing_code"));
    auto approved = approve_locked(code ? std::optional<std::string_view>(*code) : std::nullopt,
                                   qfh::json_text(qfh::json_member(body, "account_display")));
    if (!approved) return error_reply(404, "unknown_pairing_code");
    return Reply::json(200, json{{"approved", true}, {"pairing_code", *approved}});
  });

  // {"pairing_code": code}
  add_route("POST", prefix + "expire", [this](const RecordedRequest& request) {
    const auto code =
        qfh::json_text(qfh::json_member(json_body(request).value_or(json::object()), "pairing_code"));
    PairingSession* session = code ? find_session_locked(*code) : nullptr;
    if (!session) return error_reply(404, "unknown_pairing_code");
    session->expired = true;
    return Reply::json(200, json{{"expired", true}, {"pairing_code", *code}});
  });

  add_route("GET", prefix + "state",
            [this](const RecordedRequest&) { return Reply::json(200, state_json_locked()); });
}

}  // namespace qfh::test
