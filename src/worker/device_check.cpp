#include "worker/device_check.h"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "availability/gpu_identity.h"
#include "base/json_text.h"
#include "base/text.h"
#include "worker/claimed_job.h"

namespace qfh {

namespace {

constexpr std::array<std::string_view, 3> kFallbackPhrases = {"falling back to cpu", "cpu fallback",
                                                              "rendering on cpu"};
// A phrase can continue from this many bytes of the previous piece: the longest less one.
constexpr std::size_t kPhraseCarry =
    std::ranges::max(kFallbackPhrases, {}, &std::string_view::size).size() - 1;
// A marker line longer than this is judged unreadable.
constexpr std::size_t kMarkerLineMax = 64 * 1024;

// The length of an unfinished UTF-8 sequence at the end of `bytes` (0 when none).
std::size_t unfinished_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// Where each phrase's one "p" lies in it; every phrase holds "cpu".
constexpr std::array<std::size_t, kFallbackPhrases.size()> kPhraseP = [] {
  std::array<std::size_t, kFallbackPhrases.size()> at{};
  for (std::size_t i = 0; i < at.size(); ++i) at[i] = kFallbackPhrases[i].find("cpu") + 1;
  return at;
}();

// Whether a fallback phrase lies wholly inside `bytes`, in any letter case. Every
// phrase holds "cpu", so only the bytes around a "u" or "U" (rare in a render's log)
// are compared, and those are found with memchr.
bool phrase_inside(std::string_view bytes) {
  // Letters differ from their capitals only in 0x20, and no other byte joins them so.
  const auto is = [&](std::size_t j, char lower) { return (bytes[j] | 0x20) == lower; };
  for (const char u : {'u', 'U'}) {
    for (std::size_t at = bytes.find(u, 2); at != std::string_view::npos; at = bytes.find(u, at + 1)) {
      if (!is(at - 1, 'p') || !is(at - 2, 'c')) continue;
      const std::size_t p = at - 1;
      for (std::size_t k = 0; k < kFallbackPhrases.size(); ++k) {
        const std::string_view phrase = kFallbackPhrases[k];
        if (p >= kPhraseP[k] && p - kPhraseP[k] + phrase.size() <= bytes.size() &&
            equals_ascii_ci(bytes.substr(p - kPhraseP[k], phrase.size()), phrase))
          return true;
      }
    }
  }
  return false;
}

std::uint64_t device_index(const json& device) {
  const auto it = device.find("index");
  if (it == device.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : value;
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  return 0;
}

}  // namespace

void DeviceLogScan::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (facts_.valid_utf8) check_utf8(bytes);
  if (!facts_.fallback_phrase) find_phrase(bytes);
  // The line begun before these bytes goes on to their first "\n".
  const std::size_t first = bytes.find('\n');
  keep_line_start(bytes.substr(0, first));
  if (first == std::string_view::npos) return;
  end_line(line_, line_cut_);
  line_.clear();
  line_cut_ = false;
  // The lines wholly inside these bytes are not cut out one by one: only one that
  // holds the marker is looked at.
  const std::size_t last = bytes.rfind('\n');
  if (last > first) find_marker_lines(bytes.substr(first + 1, last - first - 1));
  keep_line_start(bytes.substr(last + 1));
}

void DeviceLogScan::keep_line_start(std::string_view piece) {
  const std::size_t room = kMarkerLineMax - std::min(kMarkerLineMax, line_.size());
  line_.append(piece.substr(0, room));
  if (piece.size() > room) line_cut_ = true;
}

void DeviceLogScan::find_marker_lines(std::string_view lines) {
  for (std::size_t at = lines.find(kCyclesDeviceMarker); at != std::string_view::npos;
       at = lines.find(kCyclesDeviceMarker, at)) {
    const std::size_t before = lines.rfind('\n', at);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    const std::size_t end = std::min(lines.find('\n', at), lines.size());
    const std::string_view line = lines.substr(start, end - start);
    // Judged by its kept start, as a line that arrived in pieces is.
    if (at + kCyclesDeviceMarker.size() <= start + kMarkerLineMax)
      end_line(line.substr(0, kMarkerLineMax), line.size() > kMarkerLineMax);
    at = end;
  }
}

void DeviceLogScan::check_utf8(std::string_view bytes) {
  // First the sequence the previous piece left open, completed from this one.
  if (!utf8_tail_.empty()) {
    const auto lead = static_cast<unsigned char>(utf8_tail_[0]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::size_t take = std::min(length - utf8_tail_.size(), bytes.size());
    utf8_tail_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (utf8_tail_.size() < length) return;
    facts_.valid_utf8 = is_valid_utf8(utf8_tail_);
    utf8_tail_.clear();
    if (!facts_.valid_utf8) return;
  }
  const std::size_t open = unfinished_utf8(bytes);
  facts_.valid_utf8 = is_valid_utf8(bytes.substr(0, bytes.size() - open));
  if (open > 0) utf8_tail_.assign(bytes.substr(bytes.size() - open));
}

void DeviceLogScan::find_phrase(std::string_view bytes) {
  // A phrase begun in the carried tail ends within this piece's first bytes.
  if (!phrase_tail_.empty()) {
    scratch_.assign(phrase_tail_);
    scratch_.append(bytes.substr(0, kPhraseCarry));
    for (char& c : scratch_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view p : kFallbackPhrases)
      if (contains(scratch_, p)) facts_.fallback_phrase = true;
  }
  if (phrase_inside(bytes)) facts_.fallback_phrase = true;
  // No phrase holds a "\n": after a line end nothing need be carried.
  if (bytes.back() == '\n') {
    phrase_tail_.clear();
  } else if (bytes.size() < kPhraseCarry) {
    phrase_tail_.append(ascii_lower(bytes));
    phrase_tail_.erase(0, phrase_tail_.size() - std::min(phrase_tail_.size(), kPhraseCarry));
  } else {
    phrase_tail_.assign(bytes.substr(bytes.size() - kPhraseCarry));
    for (char& c : phrase_tail_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

void DeviceLogScan::finish() {
  if (!line_.empty() || line_cut_) end_line(line_, line_cut_);
  line_.clear();
  line_cut_ = false;
  if (!utf8_tail_.empty()) facts_.valid_utf8 = false;
  utf8_tail_.clear();
}

void DeviceLogScan::end_line(std::string_view kept, bool cut) {
  if (!contains(kept, kCyclesDeviceMarker)) return;
  const std::string line = trim_unicode(kept);
  if (line.size() < kCyclesDeviceMarker.size() || !line.starts_with(kCyclesDeviceMarker)) return;
  std::string rest = line.substr(kCyclesDeviceMarker.size());
  if (!facts_.first_marker) {
    facts_.first_marker = std::move(rest);
    facts_.first_marker_cut = cut;
  } else if (rest != *facts_.first_marker || cut != facts_.first_marker_cut) {
    facts_.markers_disagree = true;
  }
}

void RenderOutputScan::watch(TimeoutPolicy& policy) {
  // Asked about every line: its first byte settles nearly all of them.
  policy.scan_line = [](int stream, std::string_view line) {
    return stream == 1 && !line.empty() && line[0] == kCyclesDeviceMarker[0] && line.starts_with(kCyclesDeviceMarker);
  };
  policy.on_output = [this](int stream, std::string_view bytes) { (stream == 1 ? out_ : err_).feed(bytes); };
}

DeviceLogFacts RenderOutputScan::finish() {
  out_.finish();
  err_.finish();
  return log_facts(out_.facts(), err_.facts());
}

DeviceLogFacts log_facts(const DeviceLogFacts& out, const DeviceLogFacts& err) {
  DeviceLogFacts facts;
  facts.fallback_phrase = out.fallback_phrase || err.fallback_phrase;
  for (const DeviceLogFacts* stream : {&out, &err}) {
    if (!stream->valid_utf8 || !stream->first_marker) continue;
    if (!facts.first_marker) {
      facts.first_marker = stream->first_marker;
      facts.first_marker_cut = stream->first_marker_cut;
    } else if (*stream->first_marker != *facts.first_marker ||
               stream->first_marker_cut != facts.first_marker_cut) {
      facts.markers_disagree = true;
    }
    if (stream->markers_disagree) facts.markers_disagree = true;
  }
  return facts;
}

std::string compute_device_name(std::string_view type) {
  const std::string upper = ascii_upper(type);
  for (std::string_view name : {"CUDA", "OPTIX", "CPU", "HIP", "METAL", "ONEAPI"})
    if (contains(upper, name)) return std::string(name);
  return "OTHER";
}

DeviceSelection device_selection_result(std::string_view reason, std::string_view backend, bool cpu_fallback,
                                        std::string_view gpu_uuid, std::optional<std::uint64_t> gpu_index,
                                        std::string_view gpu_name) {
  DeviceSelection selection;
  selection.proven = false;
  selection.reason = std::string(reason);
  selection.backend = std::string(backend);
  selection.cpu_fallback = cpu_fallback;
  selection.gpu_uuid = std::string(gpu_uuid);
  selection.gpu_index = gpu_index;
  selection.gpu_name = std::string(gpu_name);
  return selection;
}

DeviceSelection select_compute_device(std::string_view log, std::string_view windows_gpu_uuid,
                                      std::string_view windows_gpu_name, std::string_view selected_gpu_uuid) {
  DeviceLogScan scan;
  scan.feed(log);
  scan.finish();
  DeviceLogFacts facts = scan.facts();
  facts.valid_utf8 = true;  // a log holds only the streams that were valid
  return select_compute_device(facts, windows_gpu_uuid, windows_gpu_name, selected_gpu_uuid);
}

DeviceSelection select_compute_device(const DeviceLogFacts& facts, std::string_view windows_gpu_uuid,
                                      std::string_view windows_gpu_name, std::string_view selected_gpu_uuid) {
  // The probe runs before the render, so its line is the first marker line; a later
  // one (printed by the job) that says something else leaves the devices unproven.
  const bool phrase = facts.fallback_phrase;
  if (facts.markers_disagree)
    return device_selection_result("blender_device_unreported", "", true, "", std::nullopt, "");
  if (!facts.first_marker || facts.first_marker->empty())
    return device_selection_result("blender_device_unreported", "", phrase, "", std::nullopt, "");
  // A marker line too long to keep whole is read as one that is not JSON.
  auto parsed = parse_json_text(*facts.first_marker);
  if (facts.first_marker_cut || !parsed)
    return device_selection_result("blender_device_unreported", "", true, "", std::nullopt, "");
  const json& probe = *parsed;

  const std::string type_name = compute_device_name(job_text(probe, "compute_device_type"));
  const std::string scene = ascii_upper(job_text(probe, "scene_device"));
  const auto devices = probe.is_object() ? probe.find("devices") : probe.end();
  if (!probe.is_object() || devices == probe.end() || !devices->is_array())
    return device_selection_result("blender_device_unreported", type_name, true, "", std::nullopt, "");

  bool chosen = false;
  bool cpu_enabled = false;
  std::uint64_t index = 0;
  std::string id, name;
  for (const json& device : *devices) {
    if (!device.is_object()) continue;
    const auto use = device.find("use");
    if (use == device.end() || !use->is_boolean() || !use->get<bool>()) continue;
    const std::string kind = compute_device_name(job_text(device, "type"));
    if (kind == "CUDA" && !chosen) {
      chosen = true;
      index = device_index(device);
      id = job_text(device, "id");
      name = job_text(device, "name");
    } else if (kind == "CPU") {
      cpu_enabled = true;
    }
  }

  const bool fallback = !(scene == "GPU" && !phrase && !cpu_enabled && type_name == "CUDA" && chosen);
  const std::string device_uuid = contains(id, "GPU-") ? id : std::string();
  if (fallback)
    return device_selection_result("cpu_fallback", chosen ? "CUDA" : type_name, true, device_uuid, index, name);

  const std::string host_uuid = trim_unicode(windows_gpu_uuid);
  const std::string selected = trim_unicode(selected_gpu_uuid);
  if (!selected.empty() && !host_uuid.empty() && selected != host_uuid)
    return device_selection_result("gpu_uuid_mismatch", "CUDA", false, device_uuid, index, name);
  if (!device_uuid.empty() && !host_uuid.empty() && device_uuid != host_uuid)
    return device_selection_result("gpu_uuid_mismatch", "CUDA", false, device_uuid, index, name);
  const std::string host_name = normalize_gpu_name(windows_gpu_name);
  const std::string device_name = normalize_gpu_name(name);
  if (!host_name.empty() && !device_name.empty() &&
      (contains(host_name, device_name) || contains(device_name, host_name))) {
    DeviceSelection proven;
    proven.proven = true;
    proven.backend = "CUDA";
    proven.gpu_uuid = device_uuid.empty() ? host_uuid : device_uuid;
    proven.gpu_name = name;
    proven.gpu_index = index;
    proven.cpu_fallback = false;
    return proven;
  }
  return device_selection_result("gpu_name_mismatch", "CUDA", false, device_uuid, index, name);
}

}  // namespace qfh
