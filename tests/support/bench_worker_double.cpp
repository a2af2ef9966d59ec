/*
 * Runs worker-double as a child process and talks to it through files and short-lived control
 * runs. The constructor clears old files, spawns the child and polls for its port file, from which
 * it builds the origin that control() needs. Requests are reread from the record file on each
 * call, so results are snapshots. Check start_error() before using the object, because a failed
 * start doesn't throw.
 */
#include "support/bench_worker_double.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/test_env.h"
#include "support/worker_model_credentials.h"

namespace qfh::test {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path WorkerDoubleProcess::program() { return fs::path(QFH_TEST_BINARY_DIR) / "worker-double"; }

WorkerDoubleProcess::WorkerDoubleProcess(fs::path folder, std::vector<std::string> extra_args)
    : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  // A port file left from an earlier run would end the wait below at once and give a stale origin.
  fs::remove(folder_ / "port");
  fs::remove(folder_ / "requests.jsonl");
  platform::SpawnOptions options;
  options.program = program();
  options.args = {"--port-file", (folder_ / "port").string(), "--record", (folder_ / "requests.jsonl").string()};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  options.capture_output = false;
  auto child = platform::spawn(options);
  if (!child) {
    start_error_ = "worker-double: " + child.error();
    return;
  }
  child_.emplace(std::move(*child));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while (!fs::exists(folder_ / "port", ec) && std::chrono::steady_clock::now() < deadline) {
    auto ended = child_->try_wait();
    // The outer test is whether the poll worked, the inner one whether the child has exited; a
    // failed poll just keeps waiting.
    if (ended && *ended) {
      start_error_ = "worker-double exited with " + std::to_string(**ended);
      child_.reset();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string port = fs::exists(folder_ / "port", ec) ? read_file(folder_ / "port") : std::string();
  if (port.empty() || port.find_first_not_of("0123456789\n") != std::string::npos) {
    start_error_ = "worker-double published no port";
    return;
  }
  origin_ = "http://127.0.0.1:" + port.substr(0, port.find('\n'));
}

WorkerDoubleProcess::~WorkerDoubleProcess() { (void)stop(); }

Result<int> WorkerDoubleProcess::stop() {
  if (!child_) return fail("worker-double is not running");
  ::kill(child_->pid(), SIGTERM);
  auto code = child_->wait_for(std::chrono::seconds(10));
  // Either the wait failed or ten seconds passed without an exit, so the process tree is killed
  // and the child waited for before the handle is dropped.
  if (!code || !*code) {
    child_->kill_tree();
    (void)child_->wait();
    child_.reset();
    return fail("worker-double did not stop on SIGTERM");
  }
  child_.reset();
  return **code;
}

std::vector<json> WorkerDoubleProcess::requests() const {
  std::vector<json> out;
  std::ifstream in(folder_ / "requests.jsonl");
  std::string line;
  // A record file that doesn't exist yet gives an empty list.
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

std::vector<json> WorkerDoubleProcess::requests_to(const std::string& method, const std::string& path) const {
  std::vector<json> out;
  for (auto& r : requests())
    if (r["method"] == method && r["path"] == path) out.push_back(std::move(r));
  return out;
}

Result<json> WorkerDoubleProcess::control(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"--control", origin_};
  all.insert(all.end(), args.begin(), args.end());
  const auto run = run_program(program(), all);
  if (run.code != 0) return fail("worker-double --control: " + run.out + run.err);
  try {
    return json::parse(run.out);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Result<json> pair_node_with_double(const fs::path& data_dir, const WorkerDoubleProcess& double_) {
  return pair_node_with(data_dir, [&]() -> Status {
    // Approval runs a second worker-double process against origin_, so the double must already be
    // serving.
    if (auto approved = double_.control({"approve"}); !approved) return fail(approved.error());
    return {};
  });
}

}  // namespace qfh::test
