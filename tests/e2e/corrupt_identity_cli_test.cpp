// Every command-line mode of the real binary over a broken "worker-identity.json"
// that holds a worker token: the token's bytes stay in that file and nowhere else,
// not in the result file, the output streams, another file or a request.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/mode_table.h"
#include "support/corrupt_identity.h"
#include "support/node_process.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/worker_model.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The argument lists of every mode, the result file named last.
std::vector<std::vector<std::string>> mode_invocations() {
  std::vector<std::vector<std::string>> out;
  for (const auto& entry : cli_mode_table()) {
    const std::string option(entry.option);
    if (entry.mode == CliMode::Availability) {
      out.push_back({option, "on"});
      out.push_back({option, "off"});
    } else {
      out.push_back({option});
    }
  }
  return out;
}

std::string invocation_name(const std::vector<std::string>& args) {
  std::string name;
  for (const auto& arg : args)
    for (char c : arg)
      if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name;
}

class CorruptIdentityCli : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CorruptIdentityCli, TheTokenStaysInTheIdentityFile) {
  test::ServiceDouble service;
  test::WorkerModel model;
  model.attach(service);
  for (const auto& corrupt : test::corrupt_identities()) {
    SCOPED_TRACE(corrupt.name);
    test::StandinEnv env;
    const fs::path identity = env.data_dir() / "worker-identity.json";
    test::write_file(identity, corrupt.bytes);
    service.clear_record();

    const std::vector<std::string> vars = test::node_env(
        env, env.data_dir(),
        {"QUIBB_API_BASE=" + service.origin(), "LOCALAPPDATA=" + (env.root() / "local").string()});
    std::vector<std::string> args = GetParam();
    const fs::path out = env.root() / "reply.json";
    args.push_back(out.string());

    const test::RunResult run = test::run_node({.args = args, .env = vars, .cwd = env.root()});
    EXPECT_EQ(test::token_run_in(run.out), "") << run.out;
    EXPECT_EQ(test::token_run_in(run.err), "") << run.err;
    ASSERT_TRUE(fs::exists(out)) << run.err;
    const std::string reply = test::read_file(out);
    EXPECT_EQ(test::token_run_in(reply), "") << reply;
    EXPECT_TRUE(json::accept(reply)) << reply;
    // Every other file of the sandbox: data directory, stand-in logs, working folder.
    EXPECT_EQ(test::files_with_token_run(env.root(), {identity}), std::vector<std::string>{});
    for (const auto& request : service.requests()) {
      std::string seen = request.request_line + "\n" + request.body;
      for (const auto& [name, value] : request.headers) seen += "\n" + name + ": " + value;
      EXPECT_EQ(test::token_run_in(seen), "") << seen;
    }
    // A broken identity is never rewritten into something else.
    if (fs::exists(identity)) {
      EXPECT_EQ(test::read_file(identity), corrupt.bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, CorruptIdentityCli, ::testing::ValuesIn(mode_invocations()),
                         [](const auto& info) { return invocation_name(info.param); });

}  // namespace
}  // namespace qfh
