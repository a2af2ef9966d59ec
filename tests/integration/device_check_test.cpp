// The render's output scan fed by the real runner: whatever a child prints, however
// its writes and the reads fall, reaches the scan whole on each stream, while the
// log keeps only its bounded heads.
#include "worker/device_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "core/child_process.h"
#include "support/test_env.h"
#include "worker/render.h"

namespace qfh {
namespace {

constexpr const char* kProbePayload =
    R"({"compute_device_type": "CUDA", "scene_device": "GPU", "devices": [{"index": 0, "type": "CUDA", "use": true, "id": "GPU-1", "name": "NVIDIA RTX A4000"}]})";

struct Scanned {
  ProcessOutput output;
  DeviceLogFacts facts;
};

// The script run under the render's policy and output scan, $PROBE its marker line.
Scanned run_scanned(const std::string& script) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.extra_env = {std::string("PROBE=") + std::string(kCyclesDeviceMarker) + kProbePayload};
  TimeoutPolicy policy = child_policy(ChildStep::BlenderRender, kJobExecutionTimeout);
  RenderOutputScan scan;
  scan.watch(policy);
  auto run = run_with_timeout(options, policy);
  EXPECT_TRUE(run) << (run ? "" : run.error());
  if (!run) return {};
  return {std::move(*run), scan.finish()};
}

TEST(RenderOutputScan, EveryPhraseAndTheProbeLineAreFoundWhereverTheyFall) {
  // 100 MiB on one line: far past each stream's kept head and the longest line kept.
  const std::string long_line = "head -c 104857600 /dev/zero | tr '\\0' w";
  struct Case {
    std::string label, script;
    bool phrase;
    bool marker;
    bool marker_cut = false;
  } cases[] = {
      {"a phrase across two writes", "printf 'Fra:1 falling bac'; printf 'k to CPU\\n'", true, false},
      {"the probe's line ended by CRLF, a phrase on stderr",
       "printf '%s\\r\\n' \"$PROBE\"; printf 'Rendering on CPU\\r\\n' >&2", true, true},
      {"a phrase after NULs on stderr", "printf '\\0\\0\\0cpu fallback' >&2", true, false},
      {"the probe's line after a 100 MiB line", long_line + "; printf '\\n%s\\n' \"$PROBE\"", false, true},
      {"a phrase at the end of a 100 MiB line on stderr", "{ " + long_line + "; printf 'falling back to cpu'; } >&2",
       true, false},
      {"a 100 MiB marker line", "printf '%s' \"$PROBE\"; " + long_line + "; echo", false, true, true},
      {"an invalid byte after a word", "printf '%s\\nabcdefgh\\377\\n' \"$PROBE\"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Scanned run = run_scanned(c.script);
    EXPECT_EQ(run.facts.fallback_phrase, c.phrase);
    EXPECT_EQ(run.facts.first_marker.has_value(), c.marker);
    if (c.marker && !c.marker_cut) {
      EXPECT_EQ(run.facts.first_marker, std::optional<std::string>(kProbePayload));
      EXPECT_NE(run.output.out.find(kProbePayload), std::string::npos) << "the log lacks the probe's line";
    }
    EXPECT_EQ(run.facts.first_marker_cut, c.marker_cut);
    // The heads stay bounded; the probe's line past a flood is kept after the head.
    EXPECT_LE(run.output.out.size(), kRenderKeepBytes + 1024);
    EXPECT_LE(run.output.err.size(), kRenderKeepBytes);
  }
}

// Numbered lines of growing length, so a lost, doubled or moved piece shows.
std::string numbered_lines(char tag, std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    char label[16];
    std::snprintf(label, sizeof label, "%c%07d ", tag, i);
    text.append(label).append(static_cast<std::size_t>(i % 61), 'x').push_back('\n');
  }
  text.resize(bytes);
  return text;
}

// The log is the kept heads, byte for byte: each stream's first bytes up to its cap,
// stdout's marker lines kept past its head, one line end between the streams.
TEST(RenderOutputScan, TheLogIsTheKeptHeadsOfBothStreams) {
  test::TempDir dir;
  const std::string probe = std::string(kCyclesDeviceMarker) + kProbePayload;
  const std::size_t cap = kRenderKeepBytes;
  // Over the cap, the head ending inside a line, the probe's line past it.
  const std::string flood_out = numbered_lines('o', cap + 5000) + "\n" + probe + "\n" + numbered_lines('p', 70'000);
  const std::string flood_err = numbered_lines('e', cap + 3000);
  ASSERT_NE(flood_out[cap - 1], '\n');
  const std::string head_out = flood_out.substr(0, cap) + "\n" + probe + "\n";
  const std::string head_err = flood_err.substr(0, cap);
  const std::string short_out = probe + "\nFra:1 Mem:1.00M\n";
  const std::string short_err = "Warning: no GPU memory limit\n";
  const std::string bad_out = "Fra:1 W\xC3\n\xBCrfel\n" + probe + "\n";
  struct Case {
    std::string label, out, err, log;
  } cases[] = {
      {"both streams over the cap", flood_out, flood_err, head_out + "\n" + head_err},
      {"stdout over the cap, stderr empty", flood_out, "", head_out},
      {"stdout over the cap, stderr short", flood_out, short_err, head_out + "\n" + short_err},
      {"stdout short, stderr over the cap", short_out, flood_err, short_out + "\n" + head_err},
      {"stdout not UTF-8, stderr over the cap", bad_out, flood_err, "\n" + head_err},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::write_file(dir / "out", c.out);
    test::write_file(dir / "err", c.err);
    Scanned run = run_scanned("cat '" + (dir / "out").string() + "' & cat '" + (dir / "err").string() + "' >&2; wait");
    const std::string log = blender_log(std::move(run.output.out), run.output.err);
    EXPECT_EQ(log.size(), c.log.size());
    EXPECT_TRUE(log == c.log) << "the log differs at byte " << std::ranges::mismatch(log, c.log).in1 - log.begin();
  }
}

}  // namespace
}  // namespace qfh
