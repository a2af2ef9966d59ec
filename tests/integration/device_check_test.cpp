// The render's output scan fed by the real runner: whatever a child prints, however
// its writes and the reads fall, reaches the scan whole on each stream, while the
// log keeps only its bounded heads.
#include "worker/device_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/child_process.h"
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

}  // namespace
}  // namespace qfh
