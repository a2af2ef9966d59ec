/*
 * Carries the reply of a command call back to its sink, and hands out the application's data
 * directory as a callable.
 */
#include "commands/app_handle.h"

#include "base/text.h"
#include "platform/platform.h"

namespace qfh {

Result<std::filesystem::path> shell_app_data_dir() {
  auto base = platform::roaming_app_data_dir();
  if (!base) return fail(base.error());
  return *base / std::string(kAppIdentifier);
}

AppDataDirFn data_dir_source(AppHandleRef app) {
  // The folder is asked for on each call, so an error surfaces when the source runs, not here.
  return [app = std::move(app)]() -> Result<std::filesystem::path> { return app->app_data_dir(); };
}

std::string reply_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::deliver(bool ok, std::string text) const {
  // The atomic exchange lets one caller through even when two threads answer together. Copies
  // share the state, and a default-constructed responder drops its answer.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(text));
}

void Responder::resolve(const nlohmann::json& value) const { deliver(true, reply_text(value)); }

void Responder::reject(std::string_view text) const { deliver(false, utf8_lossy(text)); }

bool Responder::answered() const { return state_ && state_->done.load(); }

}  // namespace qfh
