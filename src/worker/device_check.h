#pragma once
// Whether Blender really rendered on the paired GPU through CUDA, read from the
// marker line the device probe prints into the render's log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capability/device_selection.h"
#include "core/child_process.h"

namespace qfh {

inline constexpr std::string_view kCyclesDeviceMarker = "QUIBB_CYCLES_DEVICE ";

// What the device check reads from a render's output.
struct DeviceLogFacts {
  bool fallback_phrase = false;             // a CPU-fallback phrase, in any letter case
  std::optional<std::string> first_marker;  // the rest of the first marker line
  bool first_marker_cut = false;            // that line was longer than a scan keeps
  bool markers_disagree = false;            // a later marker line says something else
  bool valid_utf8 = true;                   // the whole stream
};

// Gathers the facts of one output stream as it passes, however much of it is kept:
// every line is seen, the phrases also inside lines of any length.
class DeviceLogScan {
 public:
  // The next bytes of the stream, cut anywhere.
  void feed(std::string_view bytes);
  // The stream has ended; its last line need not end with "\n".
  void finish();
  const DeviceLogFacts& facts() const { return facts_; }

 private:
  // A line whose kept start is `kept` ended (`cut`: it was longer).
  void end_line(std::string_view kept, bool cut);
  // More of the unfinished line, kept up to the longest marker line judged.
  void keep_line_start(std::string_view piece);
  // Every line of `lines` (whole lines, "\n" between them) that holds the marker.
  void find_marker_lines(std::string_view lines);
  void check_utf8(std::string_view bytes);
  void find_phrase(std::string_view bytes);

  DeviceLogFacts facts_;
  std::string line_;
  bool line_cut_ = false;
  std::string phrase_tail_;  // the last bytes, lower-cased, a phrase may continue from
  std::string scratch_;      // reused for each piece, so reading allocates nothing new
  std::string utf8_tail_;    // an unfinished UTF-8 sequence at the end of the bytes so far
};

// Both output streams of a render, scanned as the runner reads them.
class RenderOutputScan {
 public:
  // Hooks the render's policy up: every byte the runner reads reaches the scan of its
  // stream, and a line of stdout that starts with the marker is kept past the
  // stream's kept head (so the log holds the probe's line even after a flood).
  void watch(TimeoutPolicy& policy);
  // Both streams have ended: the log's facts (log_facts of stdout's and stderr's).
  DeviceLogFacts finish();

 private:
  DeviceLogScan out_, err_;
};

// The facts of the log: stdout's, then stderr's. A stream that is not valid UTF-8
// gives no marker (the log counts it as empty); its phrases still count.
DeviceLogFacts log_facts(const DeviceLogFacts& out, const DeviceLogFacts& err);

// "CUDA", "OPTIX", "CPU", "HIP", "METAL", "ONEAPI" (the first the upper-cased text
// contains), else "OTHER".
std::string compute_device_name(std::string_view type);

// An unproven selection carrying the given texts.
DeviceSelection device_selection_result(std::string_view reason, std::string_view backend, bool cpu_fallback,
                                        std::string_view gpu_uuid, std::optional<std::uint64_t> gpu_index,
                                        std::string_view gpu_name);

// The verdict over the facts of the render's output, the Windows GPU's uuid and name
// and the job's selected_gpu_uuid. Pure; never fails.
DeviceSelection select_compute_device(const DeviceLogFacts& facts, std::string_view windows_gpu_uuid,
                                      std::string_view windows_gpu_name, std::string_view selected_gpu_uuid);
// The same over a whole log text.
DeviceSelection select_compute_device(std::string_view log, std::string_view windows_gpu_uuid,
                                      std::string_view windows_gpu_name, std::string_view selected_gpu_uuid);

}  // namespace qfh
