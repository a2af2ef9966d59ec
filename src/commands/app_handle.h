#pragma once
// What the command layer and the exit paths need of the running application,
// and the one-shot reply of a command call. No window toolkit here: the shell
// implements the handle; tests use a recording fake.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/state_files.h"

namespace qfh {

// The running application. Shared by every thread that holds a clone; every
// member may be called from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The shell's per-user application-data folder (roaming app-data + identifier).
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual void show_main_window() = 0;
  virtual void focus_main_window() = 0;
  // Asks the event loop to end; the process then ends with `code`.
  virtual void request_exit(int code) = 0;
};

using AppHandleRef = std::shared_ptr<AppHandle>;

// The roaming application-data folder joined with the identifier.
Result<std::filesystem::path> shell_app_data_dir();

// The data-directory source the bodies take; the function holds its own clone.
AppDataDirFn data_dir_source(AppHandleRef app);

// The compact reply text: no whitespace, keys in ascending order, invalid
// UTF-8 replaced rather than thrown on.
std::string reply_text(const nlohmann::json& value);

// One reply to one call: the first resolve or reject wins, later ones are dropped.
class Responder {
 public:
  // ok: the text is a value's JSON text; else the rejection's text.
  using Sink = std::function<void(bool ok, std::string text)>;
  Responder() = default;
  explicit Responder(Sink sink);

  void resolve(const nlohmann::json& value) const;
  void reject(std::string_view text) const;
  bool answered() const;

 private:
  struct State {
    Sink sink;
    std::atomic<bool> done{false};
  };
  void deliver(bool ok, std::string text) const;
  std::shared_ptr<State> state_;
};

}  // namespace qfh
