// The GPU queries against the nvidia-smi stand-ins, on Windows and in WSL, and the
// identity's GPU kept in step.
#include <gtest/gtest.h>

#include "core/gpu.h"
#include "identity/binding.h"
#include "identity/record.h"
#include "support/standins.h"

namespace qfh {
namespace {

using test::Behaviour;
using test::Scenario;
using test::StandinEnv;
using test::StandinGpu;

GpuInfo as_info(const StandinGpu& gpu) {
  return {gpu.uuid, gpu.name, gpu.memory_total, gpu.driver_version};
}

TEST(GpuQuery, HealthyMachineReportsItsGpuWithTheQueryArguments) {
  StandinEnv env;
  EXPECT_EQ(query_windows_gpu(), as_info(Scenario::default_gpu()));
  const auto runs = env.runs_of("nvidia-smi");
  // Counted before the calls below, which query again and would add to the log.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, windows_gpu_query_args());

  const auto [uuid, name] = query_windows_gpu_identity();
  EXPECT_EQ(uuid, Scenario::default_gpu().uuid);
  EXPECT_EQ(name, Scenario::default_gpu().name);

  const json reply = gpu_public_blocking();
  EXPECT_EQ(reply["gpu_uuid"], Scenario::default_gpu().uuid);
  EXPECT_EQ(reply["execution_backend"], "CUDA");
}

TEST(GpuQuery, TwoGpusQueryTakesTheFirstAndTheListHoldsBoth) {
  StandinEnv env(Scenario().two_gpus());
  EXPECT_EQ(query_windows_gpu(), as_info(Scenario::default_gpu()));
  const json list = gpus_public_blocking()["gpus"];
  ASSERT_EQ(list.size(), 2u);
  // The list keeps the order in which nvidia-smi prints the GPUs, and the single query agrees with
  // its first entry.
  EXPECT_EQ(list[0]["uuid"], Scenario::default_gpu().uuid);
  EXPECT_EQ(list[1]["uuid"], Scenario::second_gpu().uuid);
  EXPECT_EQ(list[1]["model"], Scenario::second_gpu().name);
  for (const json& gpu : list) {
    EXPECT_EQ(gpu["detected"], true);
    EXPECT_EQ(gpu["qualified"], false);
  }
}

TEST(GpuQuery, WarningBeforeTheCsvEmptiesTheQueryButNotTheList) {
  StandinEnv env(Scenario().nvidia_smi_preamble("WARNING: infoROM is corrupted at gpu 0000:01:00.0"));
  // The same output is read in two ways: a foreign line ahead of the CSV leaves the single query
  // empty, while the list still finds the one GPU.
  EXPECT_EQ(query_windows_gpu(), GpuInfo{});
  EXPECT_EQ(gpus_public_blocking()["gpus"].size(), 1u);
}

TEST(GpuQuery, NoGpuFailingOrMissingNvidiaSmiGiveEmptyResults) {
  // The reply for an empty GpuInfo serves as the expected value, so a machine without a GPU must
  // answer exactly like an empty query.
  const json empty_public = gpu_public_reply({});
  {
    StandinEnv env(Scenario().no_gpu());
    EXPECT_EQ(query_windows_gpu(), GpuInfo{});
    EXPECT_EQ(gpu_public_blocking(), empty_public);
    EXPECT_EQ(gpus_public_blocking(), json({{"gpus", json::array()}}));
  }
  {
    // GPU lines on stdout, but a failing exit code: nothing counts.
    StandinEnv env(Scenario().nvidia_smi(Behaviour::fails(3, "", "GPU-aaaa, RTX 4090, 1 MiB, 1\n")));
    EXPECT_EQ(query_windows_gpu(), GpuInfo{});
    EXPECT_EQ(gpus_public_blocking(), json({{"gpus", json::array()}}));
  }
  {
    // nvidia-smi is missing altogether here, so it cannot be started; the result is the same as
    // for a failing one.
    StandinEnv env(Scenario(), {.wsl_exe = true, .nvidia_smi = false});
    EXPECT_EQ(query_windows_gpu(), GpuInfo{});
    EXPECT_EQ(gpus_public_blocking(), json({{"gpus", json::array()}}));
  }
}

TEST(GpuQuery, WslQuerySeesThePassedThroughGpu) {
  StandinEnv env;
  EXPECT_EQ(query_wsl_gpu("Ubuntu"), Scenario::default_gpu().uuid);
  const auto runs = env.wsl_runs();
  ASSERT_EQ(runs.size(), 1u);
  // Name and uuid are both asked for, though the function returns just the uuid. --exec starts
  // nvidia-smi without a shell in between.
  const std::vector<std::string> want = {
      "-d", "Ubuntu", "--exec", "nvidia-smi", "--query-gpu=uuid,name", "--format=csv,noheader"};
  EXPECT_EQ(runs[0], want);
  EXPECT_TRUE(env.refusals().empty());
}

TEST(GpuQuery, WslQueryFailures) {
  // Four different causes below end in this one code; the basic render adapter alone has a code of
  // its own.
  const auto absent = fail(std::string(kGpuPassthroughAbsent));
  {
    StandinEnv env(Scenario().basic_render_adapter());
    EXPECT_EQ(query_wsl_gpu("Ubuntu"), fail(std::string(kUnsupportedGpu)));
  }
  {
    StandinEnv env(Scenario().no_gpu());
    EXPECT_EQ(query_wsl_gpu("Ubuntu"), absent);
  }
  {
    // 127 is the status a shell gives for a command it cannot find.
    StandinEnv env(Scenario().wsl_nvidia_smi(Behaviour::fails(127, "nvidia-smi: command not found\n")));
    EXPECT_EQ(query_wsl_gpu("Ubuntu"), absent);
  }
  {
    StandinEnv env(Scenario().wsl_gpus({}));  // "No devices were found"
    EXPECT_EQ(query_wsl_gpu("Ubuntu"), absent);
  }
  {
    // Here wsl.exe itself is missing, which is reported like a GPU that is not passed through.
    StandinEnv env(Scenario(), {.wsl_exe = false, .nvidia_smi = true});
    EXPECT_EQ(query_wsl_gpu("Ubuntu"), absent);
  }
}

TEST(GpuQuery, IdentitySyncTakesTheWindowsGpu) {
  StandinEnv env;
  const auto path = env.data_dir() / "worker-identity.json";
  WriteErrors went_on;
  ASSERT_TRUE(write_identity_staged(path, json{{"token", "t"}, {"gpu_uuid", "GPU-stale"}}, went_on));
  (void)identity_sync_gpu_uuid(path);
  EXPECT_EQ(json::parse(test::read_file(path))["gpu_uuid"], Scenario::default_gpu().uuid);
  EXPECT_EQ(env.runs_of("nvidia-smi").size(), 1u);

  env.set_scenario(Scenario().no_gpu());
  // The first sync has replaced the stale uuid, so it is written again; otherwise an untouched
  // file could not be told from an updated one.
  ASSERT_TRUE(write_identity_staged(path, json{{"token", "t"}, {"gpu_uuid", "GPU-stale"}}, went_on));
  (void)identity_sync_gpu_uuid(path);  // the query fails: the identity is untouched
  EXPECT_EQ(json::parse(test::read_file(path))["gpu_uuid"], "GPU-stale");
}

}  // namespace
}  // namespace qfh
