/*
 * Takes a snapshot of process-wide state when a test case starts and writes it back when the case
 * ends. OnTestStart fills the one Saved record the listener owns, and OnTestEnd compares the live
 * state with it, restores what differs and names some of the changed flags on stderr. Descriptors
 * are handled apart: they are compared by number and target, and one still open after a wait fails
 * the case. The list behind keep_open_on_purpose is shared with that check under a mutex and is
 * cleared when the next case starts.
 */
#include "support/process_state.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "availability/availability.h"
#include "core/child_process.h"
#include "core/flags.h"
#include "core/job_phase.h"
#include "job_runtime/runtime.h"
#include "support/test_env.h"

extern char** environ;

namespace qfh::test {

namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  // environ itself can be null, as after clearenv(), so it is tested before the entry it points
  // to.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    // The first '=' splits, so "A=b=c" gives A with the value "b=c". An entry without '=' is left
    // out, and emplace keeps the first of two entries with one name.
    if (eq != std::string::npos) out.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

// The node is the subreaper of what a render starts while it runs.
bool child_subreaper() {
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

mode_t current_umask() {
  // umask() tells the old mask only by setting a new one. The mask is 0 until the next call puts
  // it back, so nothing that creates files may come between the two.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::mutex g_kept_mutex;
std::vector<std::string> g_kept_on_purpose;  // for the running case

// Matches by substring, because a target such as "pipe:[123]" holds a number that a test cannot
// know beforehand. An empty entry would match every target.
bool kept_on_purpose(const std::string& target) {
  std::lock_guard lock(g_kept_mutex);
  for (const std::string& what : g_kept_on_purpose)
    if (target.find(what) != std::string::npos) return true;
  return false;
}

// The process's open descriptors, each with what it names ("pipe:[123]", a path).
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  // The listing opens a descriptor of its own. It is skipped below, since it is closed before the
  // caller sees the map.
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[4096];
    // readlinkat adds no terminating zero, so the string is built from the returned length. A
    // descriptor closed since readdir gives a negative result and is left out.
    const ssize_t n = ::readlinkat(own, entry->d_name, target, sizeof target);
    if (n >= 0) out.emplace(fd, std::string(target, static_cast<std::size_t>(n)));
  }
  ::closedir(dir);
  return out;
}

// The descriptors open now that were not open before (or name something else now).
std::map<int, std::string> opened_since(const std::map<int, std::string>& before) {
  std::map<int, std::string> opened;
  for (const auto& [fd, target] : open_descriptors()) {
    const auto it = before.find(fd);
    // The target is compared too, because numbers are reused: if 5 was "pipe:[10]" and is now
    // "pipe:[11]", the first was closed and a new one opened.
    if ((it == before.end() || it->second != target) && !kept_on_purpose(target)) opened.emplace(fd, target);
  }
  return opened;
}

template <class T>
void put_back(std::atomic<T>& flag, T saved, const char* name, const ::testing::TestInfo& info) {
  // The exchange restores the value and returns what the case left in one atomic step, so the note
  // appears only for a real change.
  if (flag.exchange(saved) != saved)
    std::cerr << "[ reset ] " << info.test_suite_name() << "." << info.name() << " left " << name << " changed\n";
}

}  // namespace

void keep_open_on_purpose(std::string what) {
  std::lock_guard lock(g_kept_mutex);
  g_kept_on_purpose.push_back(std::move(what));
}

struct ProcessStateListener::Saved {
  bool job_in_progress = false;
  bool worker_tick_busy = false;
  std::uint64_t last_tick_unix = 0;
  bool bench_in_progress = false;
  bool runtime_setup_in_progress = false;
  bool pairing_busy = false;
  bool shutdown_requested = false;
  bool availability_on = false;
  bool availability_reconciled = false;
  std::string job_phase;
  nlohmann::json runtime_setup;
  std::map<std::string, std::string> env;
  std::filesystem::path cwd;
  mode_t umask = 022;
  std::string death_test_style;
  bool child_subreaper = false;
  std::map<int, std::string> descriptors;
};

// The constructor and destructor are defined after Saved because unique_ptr needs the complete
// type to create and delete it.
ProcessStateListener::ProcessStateListener() : saved_(std::make_unique<Saved>()) {}
ProcessStateListener::~ProcessStateListener() = default;

void ProcessStateListener::OnTestStart(const ::testing::TestInfo&) {
  Saved& s = *saved_;
  s.job_in_progress = JOB_IN_PROGRESS.load();
  s.worker_tick_busy = WORKER_TICK_BUSY.load();
  s.last_tick_unix = LAST_TICK_UNIX.load();
  s.bench_in_progress = BENCH_IN_PROGRESS.load();
  s.runtime_setup_in_progress = RUNTIME_SETUP_IN_PROGRESS.load();
  s.pairing_busy = PAIRING_BUSY.load();
  s.shutdown_requested = SHUTDOWN_REQUESTED.load();
  s.availability_on = AVAILABILITY_ON.load();
  s.availability_reconciled = AVAILABILITY_RECONCILED.load();
  s.job_phase = job_phase_get();
  s.runtime_setup = runtime_setup_snapshot();
  s.env = environment();
  std::error_code ec;
  // When the folder cannot be read, cwd is left empty, and OnTestEnd then does not try to go back
  // to it.
  s.cwd = std::filesystem::current_path(ec);
  s.umask = current_umask();
  s.death_test_style = GTEST_FLAG_GET(death_test_style);
  s.child_subreaper = child_subreaper();
  {
    std::lock_guard lock(g_kept_mutex);
    // Descriptors the previous case kept are part of the snapshot taken next, so their names are
    // no longer needed.
    g_kept_on_purpose.clear();
  }
  s.descriptors = open_descriptors();
}

void ProcessStateListener::OnTestEnd(const ::testing::TestInfo& info) {
  const Saved& s = *saved_;
  put_back(JOB_IN_PROGRESS, s.job_in_progress, "JOB_IN_PROGRESS", info);
  put_back(WORKER_TICK_BUSY, s.worker_tick_busy, "WORKER_TICK_BUSY", info);
  // The tick stamp and the availability flags are the state the node keeps on
  // purpose between calls: put back without a note.
  LAST_TICK_UNIX.store(s.last_tick_unix);
  put_back(BENCH_IN_PROGRESS, s.bench_in_progress, "BENCH_IN_PROGRESS", info);
  put_back(RUNTIME_SETUP_IN_PROGRESS, s.runtime_setup_in_progress, "RUNTIME_SETUP_IN_PROGRESS", info);
  put_back(PAIRING_BUSY, s.pairing_busy, "PAIRING_BUSY", info);
  SHUTDOWN_REQUESTED.store(s.shutdown_requested);
  {
    // Both flags are put back under their lock, so code holding it sees them change together.
    std::lock_guard lock(AVAILABILITY_LOCK);
    AVAILABILITY_ON.store(s.availability_on);
    AVAILABILITY_RECONCILED.store(s.availability_reconciled);
  }
  if (job_phase_get() != s.job_phase) job_phase_set(s.job_phase);
  if (runtime_setup_snapshot() != s.runtime_setup) {
    const auto& r = s.runtime_setup;
    std::optional<int> percent;
    // A percent that is not an integer, such as null, is passed on as an empty optional.
    if (r.at("percent").is_number_integer()) percent = r.at("percent").get<int>();
    set_runtime_setup_status(r.at("phase").get<std::string>(), percent, r.at("error").get<std::string>(),
                             r.at("in_progress").get<bool>());
  }
  // No case leaves a cap on child limits: a case that sets one lifts it again.
  cap_child_limits_for_tests(std::nullopt);

  // Works from a copy, because unsetenv and setenv alter environ while it would be walked. The
  // first loop removes names the case added; the second restores those it changed or removed.
  const auto now = environment();
  for (const auto& [name, value] : now)
    if (!s.env.contains(name)) ::unsetenv(name.c_str());
  for (const auto& [name, value] : s.env) {
    const auto it = now.find(name);
    if (it == now.end() || it->second != value) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::error_code ec;
  if (!s.cwd.empty() && std::filesystem::current_path(ec) != s.cwd) std::filesystem::current_path(s.cwd, ec);
  ::umask(s.umask);
  GTEST_FLAG_SET(death_test_style, s.death_test_style);
  // Else every later case adopts the orphans of its children.
  if (child_subreaper() != s.child_subreaper) {
    std::cerr << "[ reset ] " << info.test_suite_name() << "." << info.name() << " left the child subreaper changed\n";
    (void)::prctl(PR_SET_CHILD_SUBREAPER, s.child_subreaper ? 1 : 0, 0, 0, 0);
  }
  // A thread of the case may still be closing its descriptors: the check waits until
  // they are closed, or a generous deadline has passed.
  std::map<int, std::string> opened;
  (void)wait_until(
      [&] {
        // Refreshed at each poll, so after the wait it holds the last finding and the result of
        // wait_until can be ignored.
        opened = opened_since(s.descriptors);
        return opened.empty();
      },
      std::chrono::seconds(10));
  if (!opened.empty()) {
    std::string named;
    for (const auto& [fd, target] : opened) named += " " + std::to_string(fd) + " (" + target + ")";
    ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " left " << opened.size()
                  << " descriptor(s) open:" << named;
  }
}

}  // namespace qfh::test
