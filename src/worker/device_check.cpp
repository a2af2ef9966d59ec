#include "worker/device_check.h"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "availability/gpu_identity.h"
#include "core/json_text.h"
#include "core/text.h"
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

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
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
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t nl = bytes.find('\n', i);
    const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    const std::size_t room = kMarkerLineMax - std::min(kMarkerLineMax, line_.size());
    line_.append(bytes.substr(i, std::min(room, end - i)));
    if (end - i > room) line_cut_ = true;
    if (nl == std::string_view::npos) break;
    end_line();
    i = nl + 1;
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
  const std::string_view whole = bytes.substr(0, bytes.size() - open);
  // Most output is ASCII: only the part from the first other byte is decoded.
  std::size_t i = 0;
  while (i < whole.size() && static_cast<unsigned char>(whole[i]) < 0x80) ++i;
  facts_.valid_utf8 = is_valid_utf8(whole.substr(i));
  utf8_tail_.assign(bytes.substr(bytes.size() - open));
}

void DeviceLogScan::find_phrase(std::string_view bytes) {
  // Every phrase holds "cpu": a piece without a "p" (nor one in the carried tail)
  // only moves the tail on.
  const bool maybe = phrase_tail_.find('p') != std::string::npos ||
                     bytes.find('p') != std::string_view::npos || bytes.find('P') != std::string_view::npos;
  if (maybe) {
    scratch_.assign(phrase_tail_);
    scratch_.append(bytes);
    for (char& c : scratch_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view p : kFallbackPhrases)
      if (contains(scratch_, p)) facts_.fallback_phrase = true;
  }
  const std::size_t keep = std::min(kPhraseCarry, bytes.size());
  if (keep < kPhraseCarry) {
    phrase_tail_.append(ascii_lower(bytes));
    phrase_tail_.erase(0, phrase_tail_.size() - std::min(phrase_tail_.size(), kPhraseCarry));
  } else {
    phrase_tail_.assign(bytes.substr(bytes.size() - keep));
    for (char& c : phrase_tail_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

void DeviceLogScan::finish() {
  if (!line_.empty() || line_cut_) end_line();
  if (!utf8_tail_.empty()) facts_.valid_utf8 = false;
  utf8_tail_.clear();
}

void DeviceLogScan::end_line() {
  if (contains(line_, kCyclesDeviceMarker)) {
    const std::string line = trim_unicode(line_);
    if (line.size() >= kCyclesDeviceMarker.size() && line.starts_with(kCyclesDeviceMarker)) {
      std::string rest = line.substr(kCyclesDeviceMarker.size());
      if (!facts_.first_marker) {
        facts_.first_marker = std::move(rest);
        facts_.first_marker_cut = line_cut_;
      } else if (rest != *facts_.first_marker || line_cut_ != facts_.first_marker_cut) {
        facts_.markers_disagree = true;
      }
    }
  }
  line_.clear();
  line_cut_ = false;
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
