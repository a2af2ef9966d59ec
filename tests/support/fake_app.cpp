/*
 * Records what commands do to the application and what they answer, from whichever thread they run
 * on. Both classes append under a mutex and then signal a condition variable, which the waiting
 * test uses to recheck the count.
 */
#include "support/fake_app.h"

namespace qfh::test {

Result<std::filesystem::path> FakeApp::app_data_dir() const {
  if (!data_dir_) return fail("no application data folder");
  return *data_dir_;
}

void FakeApp::record(std::string call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

void FakeApp::show_main_window() { record("show"); }
void FakeApp::focus_main_window() { record("focus"); }
void FakeApp::request_exit(int code) { record("exit " + std::to_string(code)); }

std::vector<std::string> FakeApp::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeApp::wait_calls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

Responder ReplyLog::responder(std::string tag) {
  // The responder keeps a pointer to this log, so the log must outlive any call still to be
  // answered.
  return Responder([this, tag = std::move(tag)](bool ok, std::string text) {
    {
      std::lock_guard lock(mutex_);
      replies_.push_back({tag, CommandReply{ok, std::move(text)}});
    }
    changed_.notify_all();
  });
}

std::vector<std::pair<std::string, CommandReply>> ReplyLog::wait(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The outcome of the wait is dropped: after a timeout the caller gets fewer than count replies
  // and must check the size.
  changed_.wait_for(lock, limit, [&] { return replies_.size() >= count; });
  return replies_;
}

}  // namespace qfh::test
