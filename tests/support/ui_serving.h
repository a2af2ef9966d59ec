#pragma once
// Serving the embedded web UI to a browser in tests: the asset table behind a
// loopback double, and the window's commands over POST /__invoke.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_handle.h"
#include "context/ui_assets.h"
#include "support/service_double.h"

namespace qfh::test {

// The application handle of a page outside any window: its data folder, and
// window and exit requests ignored.
AppHandleRef windowless_app(std::filesystem::path data_dir);

// GET of an exact key of `table`: its bytes decoded for this request, with the
// shell's content type; any other GET is a 404.
Handler ui_asset_handler(UiAssetTable table);

// The window's built-ins as a recording fake: a logical size at scale 1.
class FakeWindow {
 public:
  FakeWindow(int width, int height) : width_(width), height_(height) {}
  // The answer to a "plugin:..." command: {"value": ...} or {"error": text}.
  nlohmann::json answer(const std::string& cmd, const nlohmann::json& args);
  // {"width", "height", "set_size": [[w, h], ...]}
  nlohmann::json state() const;

 private:
  mutable std::mutex mutex_;
  int width_;
  int height_;
  std::vector<std::pair<int, int>> set_size_;
};

// POST /__invoke {cmd, args}: built-ins answered by `window`, every other name
// through invoke_handler with `app`. The answer is {"value": ...} or
// {"error": text}. The reply streams once the command answers, so slow commands
// hold only their own connection. GET /__window: the window's state.
Handler command_bridge_handler(AppHandleRef app, std::shared_ptr<FakeWindow> window,
                               std::filesystem::path pipe_dir);

}  // namespace qfh::test
