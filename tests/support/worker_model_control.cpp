// Control routes of the worker model, for a test or a demo script that drives a
// standalone double: approve or expire a pairing code, read the model's state.
// They live under /__control/, outside the worker API's paths.

#include "support/worker_model.h"

namespace qfh::test {

using nlohmann::json;

namespace {

std::optional<std::string> text_member(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void WorkerModel::add_control_routes() {
  const std::string prefix(kControlPrefix);

  // {"pairing_code"?: code (default: the newest session), "account_display"?: text}
  add_route("POST", prefix + "approve", [this](const RecordedRequest& request) {
    const json body = json_body(request).value_or(json::object());
    const auto code = text_member(body, "pairing_code");
    auto approved = approve_locked(code ? std::optional<std::string_view>(*code) : std::nullopt,
                                   text_member(body, "account_display"));
    if (!approved) return error_reply(404, "unknown_pairing_code");
    return Reply::json(200, json{{"approved", true}, {"pairing_code", *approved}});
  });

  // {"pairing_code": code}
  add_route("POST", prefix + "expire", [this](const RecordedRequest& request) {
    const auto code = text_member(json_body(request).value_or(json::object()), "pairing_code");
    PairingSession* session = code ? find_session_locked(*code) : nullptr;
    if (!session) return error_reply(404, "unknown_pairing_code");
    session->expired = true;
    return Reply::json(200, json{{"expired", true}, {"pairing_code", *code}});
  });

  add_route("GET", prefix + "state",
            [this](const RecordedRequest&) { return Reply::json(200, state_json_locked()); });
}

}  // namespace qfh::test
