/*
 * Answers a browser page as its application shell would: files come from an asset table and
 * commands go over HTTP. A command posted to /__invoke takes one of two paths. Names starting with
 * "plugin:" are answered at once by FakeWindow, whose mutex guards the size and its record across
 * requests; other names go to invoke_handler, and their answer travels through a named pipe that
 * serves as the reply's body file.
 */
#include "support/ui_serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "commands/dispatcher.h"

namespace qfh::test {

using nlohmann::json;

namespace {

class WindowlessApp : public AppHandle {
 public:
  explicit WindowlessApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  void show_main_window() override {}
  void focus_main_window() override {}
  void request_exit(int) override {}

 private:
  std::filesystem::path data_dir_;
};

}  // namespace

AppHandleRef windowless_app(std::filesystem::path data_dir) {
  return std::make_shared<WindowlessApp>(std::move(data_dir));
}

Handler ui_asset_handler(UiAssetTable table) {
  auto shared = std::make_shared<const UiAssetTable>(std::move(table));
  return [shared](const RecordedRequest& request) -> std::optional<Reply> {
    if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
    // These paths are left unanswered here because command_bridge_handler serves /__window and
    // /__invoke.
    if (request.path.starts_with("/__")) return std::nullopt;
    std::optional<std::string> plain;
    // A lookup that throws ends like a missing key, in a 404.
    try {
      plain = shared->get(request.path);
    } catch (...) {
      plain.reset();
    }
    if (!plain) return Reply::text(404, "not found");
    return Reply::text(200, std::move(*plain), std::string(ui_content_type(request.path)));
  };
}

namespace {

json error_answer(std::string text) { return json{{"error", std::move(text)}}; }

// A JSON number argument, truncated to whole pixels.
std::optional<int> int_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return static_cast<int>(it->get<double>());
}

// Writes `bytes` into the named pipe once its reader opens it, then removes it.
void write_pipe(const std::filesystem::path& pipe, std::string bytes) {
  // Opening a pipe for writing blocks until a reader opens it, so a thread of its own spares the
  // thread that answers the command that wait.
  std::thread([pipe, bytes = std::move(bytes)] {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::size_t at = 0;
      while (at < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
    // Removing the name does not disturb a reader that already has the pipe open.
    std::error_code ec;
    std::filesystem::remove(pipe, ec);
  }).detach();
}

}  // namespace

json FakeWindow::answer(const std::string& cmd, const json& args) {
  std::lock_guard lock(mutex_);
  if (cmd == "plugin:window|inner_size") return json{{"value", {{"width", width_}, {"height", height_}}}};
  if (cmd == "plugin:window|scale_factor") return json{{"value", 1}};
  if (cmd == "plugin:window|set_size") {
    const auto width = int_arg(args, "width");
    const auto height = int_arg(args, "height");
    // Both arguments are checked before either is stored, so a rejected call leaves the size and
    // the record of calls as they were.
    if (!width || !height) return error_answer("invalid args for command `" + cmd + "`");
    width_ = *width;
    height_ = *height;
    set_size_.emplace_back(width_, height_);
    return json{{"value", nullptr}};
  }
  return error_answer(not_found_text(cmd));
}

json FakeWindow::state() const {
  std::lock_guard lock(mutex_);
  json calls = json::array();
  for (const auto& [w, h] : set_size_) calls.push_back({w, h});
  return json{{"width", width_}, {"height", height_}, {"set_size", calls}};
}

Handler command_bridge_handler(AppHandleRef app, std::shared_ptr<FakeWindow> window,
                               std::filesystem::path pipe_dir) {
  // Shared so that copies of the handler draw from one sequence and no two requests get the same
  // pipe name; the first is invoke-1.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [app, window, pipe_dir, counter](const RecordedRequest& request) -> std::optional<Reply> {
    if (request.method == "GET" && request.path == "/__window") return Reply::json(200, window->state());
    if (request.method != "POST" || request.path != "/__invoke") return std::nullopt;
    json message;
    try {
      message = json::parse(request.body);
    } catch (const json::exception&) {
      return Reply::json(400, error_answer("invalid_command_message"));
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
      return Reply::json(400, error_answer("invalid_command_message"));
    const std::string cmd = message["cmd"].get<std::string>();
    const json args = message.value("args", json::object());
    if (cmd.starts_with("plugin:")) return Reply::json(200, window->answer(cmd, args));

    // The connection's thread opens the pipe for reading and waits there for the
    // answer; the handler itself returns at once.
    const auto pipe = pipe_dir / ("invoke-" + std::to_string(++*counter));
    // The pipe has to exist before the command runs: a command may answer before invoke_handler
    // returns, and write_pipe opens the path without creating it.
    if (::mkfifo(pipe.c_str(), 0600) != 0) return Reply::json(500, error_answer("cannot make the reply pipe"));
    // On success `text` is JSON already and is spliced in as it stands, so 3 becomes {"value":3}.
    // An error is plain text that dump quotes, replacing invalid UTF-8, which would otherwise
    // throw.
    Responder responder([pipe](bool ok, std::string text) {
      write_pipe(pipe, ok ? "{\"value\":" + text + "}" : error_answer(text).dump(-1, ' ', false,
                                                                              json::error_handler_t::replace));
    });
    if (!invoke_handler(Invocation{cmd, args, app, responder})) responder.reject(not_found_text(cmd));
    Reply reply;
    // The status is settled without waiting for the command, so a failed command also arrives as a
    // 200 and shows only as "error" in the body.
    reply.status = 200;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body_file = pipe;
    reply.chunked = true;
    reply.chunk_bytes = 64 * 1024;
    return reply;
  };
}

}  // namespace qfh::test
