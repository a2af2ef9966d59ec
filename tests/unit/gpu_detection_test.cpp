// nvidia-smi's CSV as the GPU detection reads it, the WSL query's outcome and
// command, and the public GPU reply.
#include <gtest/gtest.h>

#include "core/gpu.h"

namespace qfh::gpu_detection_test {
namespace {

using namespace std::string_literals;
using Fields = std::vector<std::string>;

// The defaults describe a run that ended well, so a row names stderr or an exit code only when
// that is its point.
ProcessOutput output(std::string out, std::string err = "", int code = 0) {
  return ProcessOutput{std::move(out), std::move(err), code};
}

TEST(GpuCsv, FieldsAreSplitAtEveryCommaAndTrimmed) {
  // There is one field more than there are commas: two commas give three fields, and an empty line
  // still gives one, which is empty.
  const std::vector<std::pair<std::string, Fields>> cases = {
      {"GPU-1, NVIDIA GeForce RTX 4090 , 24564 MiB,552.22",
       {"GPU-1", "NVIDIA GeForce RTX 4090", "24564 MiB", "552.22"}},
      {"a,,b", {"a", "", "b"}},
      {"", {""}},
      {"\tGPU-x\t,\xC2\xA0name\xC2\xA0", {"GPU-x", "name"}},  // Unicode white space (NBSP) trimmed too
      {"trailing,", {"trailing", ""}},
  };
  for (const auto& [line, fields] : cases) EXPECT_EQ(csv_fields(line), fields) << line;
}

TEST(GpuCsv, WindowsQueryReadsOnlyTheFirstLine) {
  struct Case {
    std::string out;
    GpuInfo gpu;
  };
  // The first line needs at least two fields, and the first of them must begin with GPU- in
  // capitals; otherwise the result is an empty GpuInfo. A warning on line one therefore hides the
  // GPU on line two. The s suffix on the UTF-16 row keeps its zero bytes, the first of which would
  // end the text if it were converted from a plain literal.
  const std::vector<Case> cases = {
      {"GPU-aaaa, NVIDIA GeForce RTX 4090, 24564 MiB, 552.22\n",
       {"GPU-aaaa", "NVIDIA GeForce RTX 4090", "24564 MiB", "552.22"}},
      {"GPU-aaaa, NVIDIA GeForce RTX 4090, 24564 MiB, 552.22\r\n",  // CRLF: the "\r" is dropped
       {"GPU-aaaa", "NVIDIA GeForce RTX 4090", "24564 MiB", "552.22"}},
      {"GPU-aaaa,RTX A6000", {"GPU-aaaa", "RTX A6000", "", ""}},  // two fields only
      {"GPU-aaaa,RTX A6000,48 GiB", {"GPU-aaaa", "RTX A6000", "48 GiB", ""}},
      {"GPU-aaaa,n,m,d,extra,fields", {"GPU-aaaa", "n", "m", "d"}},
      {"GPU-aaaa, first\nGPU-bbbb, second\n", {"GPU-aaaa", "first", "", ""}},  // second GPU ignored
      {"gpu-aaaa, lower-case prefix", {}},
      {"GPU-", {}},  // one field only
      {"GPU, short", {}},
      {"WARNING: infoROM is corrupted\nGPU-aaaa, after warning\n", {}},
      {"", {}},
      {"\n", {}},
      {"No devices were found\n", {}},
      {"\xFF\xFEG\0P\0U\0-\0a\0,\0b\0"s, {}},  // UTF-16 bytes are no GPU line
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_info_from_output(c.out), c.gpu) << c.out;
}

TEST(GpuCsv, WindowsQueryNeedsAStartedRunWithExitCodeZero) {
  const std::string line = "GPU-aaaa, RTX 4090, 24564 MiB, 552.22\n";
  EXPECT_EQ(gpu_info_from_run(output(line)).uuid, "GPU-aaaa");
  // The output holds a good GPU line, yet exit code 9 discards it.
  EXPECT_EQ(gpu_info_from_run(output(line, "", 9)), GpuInfo{});
  EXPECT_EQ(gpu_info_from_run(Result<ProcessOutput>(fail("No such file or directory"))), GpuInfo{});
}

TEST(GpuCsv, InvalidUtf8InTheNameIsReplaced) {
  // The byte 0xFF cannot occur in UTF-8. It becomes U+FFFD, so the name can later be rendered as
  // JSON, where dump throws on invalid UTF-8 by default.
  const GpuInfo gpu = gpu_info_from_output("GPU-aaaa, RTX\xFF 4090\n");
  EXPECT_EQ(gpu.name, "RTX\xEF\xBF\xBD 4090");
}

TEST(GpuCsv, ListHoldsEveryGpuLineInOrder) {
  const std::string text =
      "WARNING: something odd\n"
      "GPU-aaaa, NVIDIA GeForce RTX 4090, 24564 MiB, 552.22\r\n"
      "\n"
      "gpu-lower, skipped\n"
      "GPU-bbbb, NVIDIA RTX A6000\n"
      "GPU-cccc, Three Fields, 8 GiB";
  // Unlike the Windows query, the list carries on past lines that describe no GPU, so the warning
  // in front hides nothing. Absent columns become empty strings rather than absent keys, and
  // qualified is false in each entry: being detected does not qualify a GPU.
  const json gpus = parse_nvidia_smi_gpus(text);
  const json expected = json::parse(R"([
    {"uuid": "GPU-aaaa", "model": "NVIDIA GeForce RTX 4090", "vram": "24564 MiB", "driver": "552.22",
     "detected": true, "qualified": false},
    {"uuid": "GPU-bbbb", "model": "NVIDIA RTX A6000", "vram": "", "driver": "",
     "detected": true, "qualified": false},
    {"uuid": "GPU-cccc", "model": "Three Fields", "vram": "8 GiB", "driver": "",
     "detected": true, "qualified": false}
  ])");
  EXPECT_EQ(gpus, expected);
  EXPECT_EQ(parse_nvidia_smi_gpus(""), json::array());
  EXPECT_EQ(parse_nvidia_smi_gpus("garbage\n,,,\n\x01\x02"), json::array());
  // Takes the first fitting id from the same text, past the warning; with none it gives nullopt.
  EXPECT_EQ(gpu_uuid_from_record(text), "GPU-aaaa");
  EXPECT_EQ(gpu_uuid_from_record("nothing here"), std::nullopt);
}

TEST(GpuWsl, OutcomeOfTheWslQuery) {
  struct Case {
    std::string name;
    Result<ProcessOutput> run;
    Result<std::string> want;
  };
  const auto absent = fail(std::string(kGpuPassthroughAbsent));
  const auto unsupported = fail(std::string(kUnsupportedGpu));
  // A mention of the basic render or display adapter outweighs a valid GPU line, whether it stands
  // on another line or in stderr, and whatever its case. The id is not taken from stderr: GPU- in
  // an error message alone counts as absent.
  const std::vector<Case> cases = {
      {"one GPU", output("GPU-aaaa, NVIDIA GeForce RTX 4090\n"), std::string("GPU-aaaa")},
      {"two GPUs: the first", output("GPU-aaaa, A\nGPU-bbbb, B\n"), std::string("GPU-aaaa")},
      {"crlf", output("GPU-aaaa, A\r\n"), std::string("GPU-aaaa")},
      {"wsl.exe cannot start", Result<ProcessOutput>(fail("No such file or directory")), absent},
      {"non-zero exit", output("GPU-aaaa, A\n", "", 1), absent},
      {"no GPU- anywhere", output("No devices were found\n"), absent},
      {"GPU- only in an error message", output("", "failed to query GPU-related info\n"), absent},
      {"basic render adapter on another line",
       output("GPU-aaaa, NVIDIA GeForce RTX 4090\nGPU-bbbb, Microsoft Basic Render Driver\n"), unsupported},
      {"basic adapter in stderr", output("GPU-aaaa, A\n", "using BASIC RENDER fallback"), unsupported},
      {"microsoft basic display", output("GPU-aaaa, Microsoft Basic Display Adapter\n"), unsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(wsl_gpu_from_run(c.run), c.want) << c.name;
}

TEST(GpuWsl, CommandRunsNvidiaSmiWithoutALinuxShell) {
  const platform::SpawnOptions command = wsl_nvidia_smi_command("Ubuntu");
  // Just the file name is compared, so a folder in front of wsl.exe does not matter to the test.
  EXPECT_EQ(command.program.filename(), "wsl.exe");
  const std::vector<std::string> want = {
      "-d", "Ubuntu", "--exec", "nvidia-smi", "--query-gpu=uuid,name", "--format=csv,noheader"};
  EXPECT_EQ(command.args, want);
  const platform::SpawnOptions windows = windows_nvidia_smi_command();
  EXPECT_EQ(windows.program, "nvidia-smi");
  EXPECT_EQ(windows.args, windows_gpu_query_args());
}

TEST(GpuPublic, ReplyKeysAndBackend) {
  // CUDA needs two things: an id that begins with GPU- and a model that is not blank. The last two
  // checks break one each, "GPU" lacking the dash. The backend is then an empty string, and its
  // key stays in the reply.
  EXPECT_EQ(gpu_public_reply({"GPU-aaaa", "RTX 4090", "24564 MiB", "552.22"}),
            json::parse(R"({"gpu_uuid": "GPU-aaaa", "model": "RTX 4090", "vram": "24564 MiB",
                            "driver": "552.22", "execution_backend": "CUDA"})"));
  EXPECT_EQ(gpu_public_reply({}), json::parse(R"({"gpu_uuid": "", "model": "", "vram": "", "driver": "",
                                                  "execution_backend": ""})"));
  EXPECT_EQ(gpu_public_reply({"GPU-aaaa", "  ", "", ""})["execution_backend"], "");  // blank model
  EXPECT_EQ(gpu_public_reply({"GPU", "RTX", "", ""})["execution_backend"], "");
}

}  // namespace
}  // namespace qfh::gpu_detection_test
