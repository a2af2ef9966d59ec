// Rendering through the wsl.exe stand-in with the fake Blender: the command line,
// the device check's verdicts, the evidence, the log, and the time-out that ends
// this job's processes on both sides and no other.
#include "worker/render.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "capability/evidence.h"
#include "core/child_process.h"
#include "core/secret_guard.h"
#include "core/wsl_bridge.h"
#include "support/pairing_files.h"
#include "support/runtime_fixtures.h"
#include "support/secret_scan.h"
#include "support/standins.h"
#include "support/test_env.h"

namespace qfh::render_job_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_json;

// Renders jobs in a sandbox and judges them by what they leave behind: the returned outcome, the
// job folder, the evidence record and the recorded wsl.exe runs. The fixture owns that sandbox and
// seeds a runtime in it; a test sets what the fake Blender will do, starts a render and reads the
// files back. The sandbox lives as long as its test, so tests that loop over cases clear the job
// folder before each render. The time-out test runs two jobs side by side and also looks at live
// processes.
const json kJob{{"job_id", "abcdefgh"}, {"attempt_id", "att-1"}};

class RenderJob : public ::testing::Test {
 protected:
  explicit RenderJob(const test::Scenario& scenario = test::Scenario()) : env_(scenario) {
    test::seed_runtime(env_.data_dir());
  }
  fs::path folder(const std::string& id = "abcdefgh") const { return env_.data_dir() / "jobs" / id; }
  // Evidence lies outside the job folder, so clearing folder() leaves an earlier record in place;
  // a case that must show no record has to remove the evidence directory too.
  fs::path evidence() const { return env_.data_dir() / kDeviceEvidenceDir / "abcdefgh.json"; }
  Result<RenderOutcome> render(const json& job = kJob, RenderEdges edges = {}) {
    return render_job(job, "BLENDER-v401", folder(), env_.data_dir(), edges);
  }
  void blender(const json& config) { env_.set_scenario(test::Scenario().blender(config)); }
  // The wsl.exe runs that started the fake Blender.
  std::vector<std::vector<std::string>> render_runs() const {
    std::vector<std::vector<std::string>> runs;
    // Recognises a render by the shape of its command line: 15 arguments with the probe's flag at
    // index 9. These numbers must follow blender_job_args, or a check that no render ran would
    // hold for the wrong reason.
    for (auto& args : env_.wsl_runs())
      if (args.size() == 15 && args[9] == "--python-expr") runs.push_back(args);
    return runs;
  }
  test::StandinEnv env_;
};

TEST_F(RenderJob, RendersFrameOneOnTheProvenGpu) {
  auto outcome = render();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->rendered_file_count, 1u);
  const std::string archive = test::read_file(folder() / "artifact.zip");
  ASSERT_TRUE(outcome->artifact.in_file());
  EXPECT_EQ(outcome->artifact.size(), archive.size());
  EXPECT_EQ(outcome->artifact_sha256, sha256_hex(archive));
  EXPECT_TRUE(fs::exists(folder() / "out" / "frame_0001.png"));
  EXPECT_EQ(test::read_file(folder() / "job.blend"), "BLENDER-v401");

  const auto runs = render_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][2], "--exec");
  EXPECT_EQ(runs[0][4], "LD_LIBRARY_PATH=" + (env_.data_dir() / "runtime/blender-4.1.1-linux-x64/lib").string());
  EXPECT_EQ(sha256_hex(runs[0][10]), sha256_hex(CYCLES_DEVICE_PROBE));
  // Blender replaces the four # signs by the frame number padded to four digits, so frame 1
  // becomes the frame_0001.png checked above.
  EXPECT_EQ(runs[0][12], (folder() / "out" / "frame_####").string());

  const json record = read_json(evidence());
  // The record names the very archive the outcome carries, which ties the device proof to that
  // output; failed renders leave this field empty.
  EXPECT_EQ(record["output_sha256"], sha256_hex(archive));
}

TEST_F(RenderJob, FailureTexts) {
  const std::string other_gpu = "GPU-00000000-0000-0000-0000-000000000000";
  struct Case {
    std::string label;
    json blender;
    json job;
    // A prefix, since the exit-code failure goes on with a measured run time that differs from run
    // to run.
    std::string error_prefix;
    bool evidence;
  } cases[] = {
      {"CPU fallback", {{"log_lines", {"Falling back to CPU rendering"}}}, kJob, "gpu_proof_cpu_fallback", true},
      {"CPU only", {{"devices", {{{"type", "CPU"}, {"name", "CPU"}, {"id", "CPU"}}}}}, kJob, "gpu_proof_cpu_fallback",
       true},
      {"another GPU", {{"devices", {{{"type", "CUDA"}, {"name", "NVIDIA GeForce RTX 4090"}, {"id", other_gpu}}}}}, kJob,
       "gpu_proof_gpu_uuid_mismatch", true},
      {"job expects another GPU", json::object(), json{{"job_id", "abcdefgh"}, {"selected_gpu_uuid", other_gpu}},
       "gpu_proof_gpu_uuid_mismatch", true},
      {"OPTIX only", {{"devices", {{{"type", "OPTIX"}, {"name", "NVIDIA GeForce RTX 4090"}, {"id", "O"}}}}}, kJob,
       "gpu_proof_cpu_fallback", true},
      {"Blender exit 3", {{"exit_code", 3}}, kJob, "BLENDER_JOB_FAILED runtime_ms=", true},
      {"invalid UTF-8 on stdout", {{"invalid_utf8", true}}, kJob, "gpu_proof_blender_device_unreported", true},
      {"probe mangled on the way", {{"mangle_probe", true}}, kJob, "gpu_proof_blender_device_unreported", true},
      {"no frames", {{"frames", json::array()}}, kJob, "complete_payload_missing", false},
      {"only a link and a sub-folder",
       {{"frames", json::array()}, {"links", {{"frame_0001.png", "../../../worker-identity.json"}}},
        {"subdirs", {"frame_0002.png"}}},
       kJob, "complete_payload_missing", false},
  };
  for (const auto& c : cases) {
    blender(c.blender);
    fs::remove_all(folder());
    // Without this, the record left by the mangled-probe row would still be there for the
    // no-frames row, which expects none.
    fs::remove_all(env_.data_dir() / kDeviceEvidenceDir);
    auto outcome = render(c.job);
    ASSERT_FALSE(outcome) << c.label;
    EXPECT_TRUE(outcome.error().starts_with(c.error_prefix)) << c.label << ": " << outcome.error();
    EXPECT_EQ(fs::exists(evidence()), c.evidence) << c.label;
    if (c.evidence) {
      EXPECT_EQ(read_json(evidence())["output_sha256"], "") << c.label;
    }
  }
}

// The device check reads all of both streams, not only the part of the log that is
// kept: a fallback phrase or a second device report after a flood past the cap counts.
TEST_F(RenderJob, WhatComesAfterAFloodPastTheKeptHeadStillCounts) {
  const int flood = 11 * 1024 * 1024;
  // A well-formed report with the scene on the CPU and no devices. With this second report beside
  // the first, the row expects the device to count as unreported rather than as a fallback,
  // although the line names the CPU.
  const std::string other_device =
      "QUIBB_CYCLES_DEVICE {\"compute_device_type\":\"CUDA\",\"scene_device\":\"CPU\",\"devices\":[]}";
  struct Case {
    std::string label;
    json blender;
    std::string error;  // empty: the job renders
  } cases[] = {
      {"flood alone", {{"flood_bytes", flood}}, ""},
      {"phrase on stdout",
       {{"flood_bytes", flood}, {"tail_lines", {"Falling back to CPU"}}},
       "gpu_proof_cpu_fallback"},
      {"phrase on stderr",
       {{"flood_bytes", flood}, {"stderr_lines", {"rendering on CPU"}}},
       "gpu_proof_cpu_fallback"},
      {"phrase at the end of a long line",
       {{"flood_bytes", flood}, {"tail_lines", {std::string(6000, 'w') + " cpu fallback"}}},
       "gpu_proof_cpu_fallback"},
      {"another device report on stderr",
       {{"flood_bytes", flood}, {"stderr_lines", {other_device}}},
       "gpu_proof_blender_device_unreported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    blender(c.blender);
    fs::remove_all(folder());
    auto outcome = render();
    // The row with only the flood is the control: it must render, which shows that the other rows
    // fail because of their late line and not because of the volume.
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(read_json(evidence())["proof"], "fail");
  }
}

// A render that prints the stored token, plain and encoded: neither the evidence nor
// the artifact's log holds it, the mark stands where it stood.
TEST_F(RenderJob, TheTokenPrintedByARenderIsMaskedInTheEvidenceAndTheArtifact) {
  const std::string token = std::string(worker_token_prefix()) + "3f9c2a7be41d08c6a5f2e913b7d40c8e";
  test::write_file(env_.data_dir() / "worker-identity.json",
                   json{{"token", token}, {"worker_id", "w-1"}}.dump());
  // Whole, Base64, percent-encoded and cut in half: with a 40-character token the last line would
  // print characters 20 to 39, a piece that a search for the whole token misses.
  const std::vector<std::string> printed = {
      "Authorization: Bearer " + token, "seen " + test::base64_of(token), "url " + test::percent_of(token),
      "tail " + token.substr(token.size() / 2)};
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed render" : "rendered");
    json config{{"log_lines", printed}};
    if (fails) config["exit_code"] = 3;
    blender(config);
    fs::remove_all(folder());
    auto outcome = render();
    ASSERT_EQ(outcome.has_value(), !fails) << (outcome ? "" : outcome.error());
    const std::string report = read_json(evidence())["blender_report"];
    EXPECT_EQ(test::token_forms_in(report, token), std::vector<std::string>()) << report;
    // The text around the mark must survive; without this check an empty report would pass the one
    // above.
    EXPECT_NE(report.find("Authorization: Bearer [secret removed]"), std::string::npos) << report;
    if (fails) continue;
    const auto entries = test::zip_entry_texts(folder() / "artifact.zip", env_.root());
    ASSERT_TRUE(entries.contains("render-log.txt"));
    const std::string& packed = entries.at("render-log.txt");
    EXPECT_EQ(test::token_forms_in(packed, token), std::vector<std::string>()) << packed;
    EXPECT_NE(packed.find("seen [secret removed]"), std::string::npos) << packed;
  }
}

// A device on the GPU-check line whose name or id holds the stored token: the evidence
// holds no form of it, whatever the verdict.
TEST_F(RenderJob, ADeviceNameOrIdHoldingTheTokenIsMaskedInTheEvidence) {
  const std::string token = std::string(worker_token_prefix()) + "7d1e4b9ac03f58e2b6a1c9d04f7e3a5b";
  test::write_file(env_.data_dir() / "worker-identity.json",
                   json{{"token", token}, {"worker_id", "w-1"}}.dump());
  const std::string host = test::Scenario::default_gpu().name;
  struct Row {
    const char* name;
    json device;
    // Name and id both count in the verdict: text after the host's GPU name is accepted together
    // with a CUDA_ id, while a name without the host's, or a foreign id beginning with GPU-, is
    // refused.
    bool rendered;
  };
  const std::vector<Row> rows = {
      {"the name holds the token", {{"type", "CUDA"}, {"name", host + " " + token}, {"id", "CUDA_0000:01:00"}}, true},
      {"the name holds its half",
       {{"type", "CUDA"}, {"name", "Card " + token.substr(token.size() / 2)}, {"id", "CUDA_0000:01:00"}}, false},
      {"the id holds the token", {{"type", "CUDA"}, {"name", host}, {"id", "GPU-" + token}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    blender({{"devices", json::array({row.device})}});
    fs::remove_all(folder());
    fs::remove_all(env_.data_dir() / kDeviceEvidenceDir);
    auto outcome = render();
    EXPECT_EQ(outcome.has_value(), row.rendered) << (outcome ? "" : outcome.error());
    // Reads the raw file rather than chosen fields, so a token left in any field is found.
    const std::string record = test::read_file(evidence());
    EXPECT_EQ(test::token_forms_in(record, token), std::vector<std::string>()) << record;
  }
}

// Blender runs a probe that raises, prints the traceback and renders on, exit 0:
// the frames exist, but nothing proves the device.
TEST_F(RenderJob, MangledProbeLeavesTheDeviceUnproven) {
  blender({{"mangle_probe", true}});
  auto outcome = render();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "gpu_proof_blender_device_unreported");
  EXPECT_TRUE(fs::exists(folder() / "out" / "frame_0001.png"));
  EXPECT_FALSE(fs::exists(folder() / "artifact.zip"));
  const json record = read_json(evidence());
  EXPECT_EQ(record["proof"], "fail");
  EXPECT_EQ(record["reason"], "blender_device_unreported");
  // An unknown device is not recorded as a fallback: the two are kept apart, and the GPU index
  // below stays null rather than 0, which would read as the first card.
  EXPECT_EQ(record["cpu_fallback"], false);
  EXPECT_EQ(record["gpu_index"], nullptr);
  const std::string report = record["blender_report"];
  EXPECT_NE(report.find("Traceback (most recent call last):"), std::string::npos) << report;
  EXPECT_EQ(report.find("QUIBB_CYCLES_DEVICE"), std::string::npos) << report;
}

TEST_F(RenderJob, RuntimeAndDistributionFailures) {
  fs::remove(env_.data_dir() / "runtime/blender-4.1.1-linux-x64/blender");
  EXPECT_EQ(render().error(), "blender_runtime_missing");
  // Puts the binary back, so that the second failure can come only from the WSL 1 kernel. Both
  // share one error text.
  test::seed_runtime(env_.data_dir());
  env_.set_scenario(test::Scenario().wsl1_kernel());
  EXPECT_EQ(render().error(), "blender_runtime_missing");
  EXPECT_TRUE(render_runs().empty());
}

TEST_F(RenderJob, FloodedStreamsArriveWhole) {
  const int flood = 8 * 1024 * 1024 + 100;
  blender({{"flood_bytes", flood}});
  auto run = run_blender_job_in_wsl("Ubuntu", env_.data_dir() / "runtime/blender-4.1.1-linux-x64/blender",
                                    [&] {
                                      // The runner is called directly, without render_job to lay
                                      // out the folder, so this lambda makes the output folder and
                                      // the blend file while the arguments are evaluated, before
                                      // the run starts.
                                      fs::create_directories(folder() / "out");
                                      test::write_file(folder() / "job.blend", "x");
                                      return folder() / "job.blend";
                                    }(),
                                    folder() / "out" / "frame_####");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  // Each stream carries 8 MiB plus 100 bytes, 8388708, so the log holds at least 16777416.
  EXPECT_GE(run->log.size(), 2u * flood);
  EXPECT_NE(run->log.find("QUIBB_CYCLES_DEVICE "), std::string::npos);
  // Searching from "Blender quit" on skips whatever stdout printed before it. If that text were
  // missing, the inner find would give npos, the outer one would find nothing, and the check would
  // fail.
  const std::size_t newline = run->log.find("\nxxxx", run->log.find("Blender quit"));
  EXPECT_NE(newline, std::string::npos) << "stderr follows stdout after one newline";
  // The 100 bytes beyond the full 8 MiB come last, as a run of z; they show that the end of the
  // stream is not lost.
  EXPECT_TRUE(run->log.ends_with("x\n" + std::string(100, 'z')));
}

class RenderTimeout : public RenderJob {
 protected:
  // The fake Linux side survives the end of wsl.exe, so killing the Windows process alone would
  // leave Blender running; the hang makes sure that the limit is what ends the run.
  RenderTimeout()
      : RenderJob(test::Scenario().linux_side_outlives_wsl().blender({{"hang", true}})) {}
};

// The processes (of this sandbox) whose command line names the blend file.
std::vector<pid_t> processes_naming(const test::StandinEnv& env, const fs::path& blend) {
  std::vector<pid_t> found;
  for (pid_t pid : env.live_processes()) {
    std::string cmdline = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in /proc cmdline are separated by NUL bytes; with spaces it reads as one command
    // line. The search is a plain substring match, enough here because the two jobs' folders
    // differ.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(blend.string()) != std::string::npos) found.push_back(pid);
  }
  return found;
}

TEST_F(RenderTimeout, EndsThisJobsProcessesOnBothSidesAndNoOther) {
  // Another job's Blender hangs beside this one, started the same way.
  const fs::path other_blend = folder("otherjob1") / "job.blend";
  test::write_file(other_blend, "other");
  const fs::path root = env_.data_dir() / "runtime/blender-4.1.1-linux-x64";
  platform::SpawnOptions other = wsl_command();
  // Built by the same function as a real render, so the neighbour's command line differs from this
  // job's just in its paths, and a kill pattern that is too wide would hit it.
  other.args = blender_job_args("Ubuntu", (root / "blender").string(), (root / "lib").string(), other_blend.string(),
                                (folder("otherjob1") / "out" / "frame_####").string(), CYCLES_DEVICE_PROBE);
  other.capture_output = false;
  auto other_child = platform::spawn(other);
  ASSERT_TRUE(other_child) << other_child.error();
  test::wait_until([&] { return !processes_naming(env_, other_blend).empty(); });
  // Waiting can give up, so the condition is checked again: the neighbour has to be seen alive
  // before its survival can mean anything.
  ASSERT_FALSE(processes_naming(env_, other_blend).empty());

  RenderEdges edges;
  edges.limit = std::chrono::seconds(2);
  // How soon the limit ends the run is measured by bench/bench_worker.cpp, not here.
  auto outcome = render(kJob, edges);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "JOB_EXECUTION_TIMEOUT");

  const auto pkills = env_.runs_of("distro:pkill");
  ASSERT_EQ(pkills.size(), 1u);
  // The path must stand as a whole argument, between spaces or the ends of the line, and is
  // escaped so that its dots match only dots: the pattern for job.blend matches neither job_blend
  // nor job.blend1.
  EXPECT_EQ(pkills[0].args, (std::vector<std::string>{
                                "-f", "(^| )" + ere_escape((folder() / "job.blend").string()) + "( |$)"}));
  EXPECT_TRUE(test::wait_until_none([&] { return processes_naming(env_, folder() / "job.blend"); }).empty());
  EXPECT_FALSE(processes_naming(env_, other_blend).empty()) << "another job's Blender lives on";

  // In this scenario the Linux side does not end with wsl.exe, so it is killed by pid first and
  // the spawned tree after it; the last check then demands an empty sandbox.
  for (pid_t pid : processes_naming(env_, other_blend)) ::kill(pid, SIGKILL);
  other_child->kill_tree();
  (void)other_child->wait();
  EXPECT_TRUE(test::wait_until_none([&] { return env_.live_processes(); }).empty());
}

}  // namespace
}  // namespace qfh::render_job_test
