#pragma once
// What a test case must leave as it found it: the node's process-wide flags, the job
// phase, the runtime set-up status, the child-limit cap, the environment, the working
// folder, the umask, the death-test style and the child-subreaper flag. The listener
// saves them before each case and puts back whatever the case changed, so the cases of
// one binary can run in one process, in any order. A descriptor the case opened and
// left open fails the case by its name (it is not closed: something may still hold it).

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qfh::test {

// For the running case only: a descriptor it leaves open whose target holds `what` is
// kept on purpose (what a process makes once and keeps, such as GLib's main contexts
// or the node's instance lock), and fails nothing.
void keep_open_on_purpose(std::string what);

class ProcessStateListener : public ::testing::EmptyTestEventListener {
 public:
  ProcessStateListener();
  ~ProcessStateListener() override;
  void OnTestStart(const ::testing::TestInfo& info) override;
  void OnTestEnd(const ::testing::TestInfo& info) override;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace qfh::test
