// The compute-device check over the render log: marker line, fallback phrases,
// enabled devices, uuid and name comparison.
#include "worker/device_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qfh {
namespace {

using json = nlohmann::json;

// Checks how the output of a Blender render is turned into a judgement on which device did the
// work. DeviceLogScan reads a stream in pieces and reduces it to facts: a fallback phrase, the
// first marker line, whether later markers disagree, and whether the bytes are valid UTF-8.
// select_compute_device turns those facts, or a whole log text, into a selection with a reason, a
// backend and a GPU. A scan is fed in stream order and needs finish() before facts() is read;
// log_facts then joins stdout and stderr.
const std::string kHostUuid = "GPU-5f2b6c7e-8a1d-4c3b-9e0f-1a2b3c4d5e6f";
const std::string kHostName = "NVIDIA GeForce RTX 4090";

// The default device matches the host by name. Its id holds a name and a bus address rather than a
// GPU uuid, so there is no device uuid to compare and a proven selection carries the host's uuid.
json cuda(std::string name = kHostName, std::string id = "CUDA_NVIDIA GeForce RTX 4090_0000:01:00",
          bool use = true, int index = 0) {
  return json{{"index", index}, {"type", "CUDA"}, {"use", use}, {"id", id}, {"name", name}};
}
json cpu(bool use) { return json{{"index", 1}, {"type", "CPU"}, {"use", use}, {"id", "CPU"}, {"name", "AMD Ryzen"}}; }

// The defaults describe a clean GPU render. dump() without an indent puts no line breaks in the
// JSON, which matters because a marker is judged line by line; callers add the line end
// themselves.
std::string marker(const json& devices, std::string type = "CUDA", std::string scene = "GPU") {
  return "QUIBB_CYCLES_DEVICE " +
         json{{"compute_device_type", type}, {"scene_device", scene}, {"devices", devices}}.dump();
}

TEST(ComputeDeviceName, UpperCasedContainmentInOrder) {
  struct Case {
    // Containment is tested in a fixed order, so CUDA_OPTIX gives CUDA although it contains OPTIX
    // too. Types that match none of the names, the empty one included, become OTHER.
    std::string type, name;
  } cases[] = {{"CUDA", "CUDA"},   {"cuda", "CUDA"}, {"OPTIX", "OPTIX"}, {"CPU", "CPU"},     {"hip", "HIP"},
               {"METAL", "METAL"}, {"oneAPI", "ONEAPI"}, {"", "OTHER"},   {"NONE", "OTHER"}, {"CUDA_OPTIX", "CUDA"}};
  for (const auto& c : cases) EXPECT_EQ(compute_device_name(c.type), c.name) << c.type;
}

// The expected selection, field by field. An index of nullopt means no device list could be read,
// which differs from 0, the index of a first device or of one without a usable index.
struct Expect {
  bool proven;
  std::string reason, backend;
  bool cpu_fallback;
  std::string gpu_uuid;
  std::optional<std::uint64_t> index;
  std::string gpu_name;
};

// EXPECT rather than ASSERT, so one run shows all differing fields of a case, each with its label.
void expect_selection(const DeviceSelection& s, const Expect& e, const std::string& label) {
  EXPECT_EQ(s.proven, e.proven) << label;
  EXPECT_EQ(s.reason, e.reason) << label;
  EXPECT_EQ(s.backend, e.backend) << label;
  EXPECT_EQ(s.cpu_fallback, e.cpu_fallback) << label;
  EXPECT_EQ(s.gpu_uuid, e.gpu_uuid) << label;
  EXPECT_EQ(s.gpu_index, e.index) << label;
  EXPECT_EQ(s.gpu_name, e.gpu_name) << label;
}

TEST(SelectComputeDevice, TheLogsProbeLineDecidesTheDeviceAndItsGpu) {
  const std::string good = marker(json::array({cuda(), cpu(false)}));
  // An empty selected value means that no particular GPU is demanded. Otherwise it is trimmed and
  // compared with the host uuid: the padded host uuid passes, GPU-other gives gpu_uuid_mismatch.
  struct Case {
    std::string label, log, host_uuid, host_name, selected;
    // An unreported device is not a fallback in itself: with neither marker nor phrase
    // cpu_fallback is false, but with a marker that cannot be parsed or lacks its devices it is
    // true. In the latter case the backend is still taken from the line.
    Expect expect;
  } cases[] = {
      {"clean CUDA render, host uuid", "Blender 4.1.1\n" + good + "\nSaved frame\n", kHostUuid, kHostName, "",
       {true, "", "CUDA", false, kHostUuid, 0, kHostName}},
      {"selected uuid equal", good, kHostUuid, kHostName, " " + kHostUuid + " ",
       {true, "", "CUDA", false, kHostUuid, 0, kHostName}},
      {"no marker, no phrase", "Blender 4.1.1\n", kHostUuid, kHostName, "",
       {false, "blender_device_unreported", "", false, "", std::nullopt, ""}},
      {"no marker, phrase in any case", "Falling Back To CPU\n", kHostUuid, kHostName, "",
       {false, "blender_device_unreported", "", true, "", std::nullopt, ""}},
      {"marker not JSON", "QUIBB_CYCLES_DEVICE {oops\n", kHostUuid, kHostName, "",
       {false, "blender_device_unreported", "", true, "", std::nullopt, ""}},
      {"devices missing", "QUIBB_CYCLES_DEVICE {\"compute_device_type\":\"OPTIX\"}", kHostUuid, kHostName, "",
       {false, "blender_device_unreported", "OPTIX", true, "", std::nullopt, ""}},
      {"scene in lower case", "  " + marker(json::array({cuda()}), "CUDA", "gpu") + "  ", kHostUuid, kHostName, "",
       {true, "", "CUDA", false, kHostUuid, 0, kHostName}},
      {"CPU enabled beside CUDA", marker(json::array({cuda(), cpu(true)})), kHostUuid, kHostName, "",
       {false, "cpu_fallback", "CUDA", true, "", 0, kHostName}},
      {"scene on CPU", marker(json::array({cuda()}), "CUDA", "CPU"), kHostUuid, kHostName, "",
       {false, "cpu_fallback", "CUDA", true, "", 0, kHostName}},
      {"phrase beside a good marker", good + "\nrendering on CPU\n", kHostUuid, kHostName, "",
       {false, "cpu_fallback", "CUDA", true, "", 0, kHostName}},
      {"only OPTIX devices", marker(json::array({json{{"type", "OPTIX"}, {"use", true}, {"name", kHostName}}}), "OPTIX"),
       kHostUuid, kHostName, "", {false, "cpu_fallback", "OPTIX", true, "", 0, ""}},
      {"CUDA disabled", marker(json::array({cuda(kHostName, "x", false)})), kHostUuid, kHostName, "",
       {false, "cpu_fallback", "CUDA", true, "", 0, ""}},
      {"first CUDA judged", marker(json::array({cuda("Quadro P400", "a", true, 3), cuda()})), kHostUuid, kHostName,
       "", {false, "gpu_name_mismatch", "CUDA", false, "", 3, "Quadro P400"}},
      {"selected uuid differs", good, kHostUuid, kHostName, "GPU-other",
       {false, "gpu_uuid_mismatch", "CUDA", false, "", 0, kHostName}},
      {"device uuid differs", marker(json::array({cuda(kHostName, "GPU-other")})), kHostUuid, kHostName, "",
       {false, "gpu_uuid_mismatch", "CUDA", false, "GPU-other", 0, kHostName}},
      {"device uuid equal", marker(json::array({cuda(kHostName, kHostUuid)})), kHostUuid, kHostName, "",
       {true, "", "CUDA", false, kHostUuid, 0, kHostName}},
      {"host name inside longer device name", marker(json::array({cuda("NVIDIA GeForce RTX 4090 Laptop GPU")})),
       kHostUuid, "GeForce RTX 4090", "", {true, "", "CUDA", false, kHostUuid, 0, "NVIDIA GeForce RTX 4090 Laptop GPU"}},
      {"empty host name", good, kHostUuid, "", "", {false, "gpu_name_mismatch", "CUDA", false, "", 0, kHostName}},
      {"index not an integer", marker(json::array({json{{"index", "7"}, {"type", "CUDA"}, {"use", true},
                                                        {"name", kHostName}}})),
       kHostUuid, kHostName, "", {true, "", "CUDA", false, kHostUuid, 0, kHostName}},
  };
  // Names match by containment, so GeForce RTX 4090 fits the longer laptop name. An empty host
  // name would be contained in any string and is therefore a mismatch. Of two enabled CUDA devices
  // the first is judged: the Quadro with index 3 fails although the second would match. The text
  // "7" is not an integer index and counts as 0.
  for (const auto& c : cases)
    expect_selection(select_compute_device(c.log, c.host_uuid, c.host_name, c.selected), c.expect, c.label);
}

// The probe's line is the first marker line; a later marker line printed by the job
// never replaces it, and one that disagrees leaves the devices unproven.
TEST(SelectComputeDevice, MarkerLinesBeyondTheProbes) {
  const std::string good = marker(json::array({cuda()}));
  // Taken alone, as in the last row, this line gives cpu_fallback. Its CUDA device is disabled, so
  // no GPU name is reported.
  const std::string cpu_only = marker(json::array({cuda(kHostName, "x", false), cpu(true)}), "CUDA", "CPU");
  // Once two markers disagree, neither is used: backend, index and name stay empty and
  // cpu_fallback is true, whichever of the two came first.
  const Expect unreported{false, "blender_device_unreported", "", true, "", std::nullopt, ""};
  const Expect proven{true, "", "CUDA", false, kHostUuid, 0, kHostName};
  struct Case {
    std::string label, log;
    // The repeated line has blanks in front and still counts as the same report, since blanks
    // around a line are dropped before the comparison.
    Expect expect;
  } cases[] = {
      {"probe says CPU, job prints a GPU line", cpu_only + "\nFra:1\n" + good + "\n", unreported},
      {"probe says GPU, job prints a CPU line", good + "\r\n" + cpu_only + "\r\n", unreported},
      {"job repeats the probe's line", good + "\nFra:1\n  " + good + "\n", proven},
      {"unreadable probe line, job prints a GPU line", "QUIBB_CYCLES_DEVICE {oops\n" + good + "\n", unreported},
      {"probe says CPU, nothing later", cpu_only + "\n",
       {false, "cpu_fallback", "CUDA", true, "", 0, ""}},
  };
  for (const auto& c : cases)
    expect_selection(select_compute_device(c.log, kHostUuid, kHostName, ""), c.expect, c.label);
}

TEST(SelectComputeDevice, InvalidUtf8LogCountsAsNoMarker) {
  // The runner hands over an empty stream for invalid UTF-8; the check then sees no marker.
  const auto s = select_compute_device("", kHostUuid, kHostName, "");
  EXPECT_EQ(s.reason, "blender_device_unreported");
  EXPECT_FALSE(s.proven);
}

// first_marker is the text after the marker word and its blank, or nullopt if no line starts with
// the marker. marker_cut tells that the line was longer than the scan keeps, so the text is just
// its beginning.
void expect_facts(const DeviceLogFacts& facts, bool phrase, const std::optional<std::string>& first_marker,
                  bool marker_cut, bool disagree, bool valid) {
  EXPECT_EQ(facts.fallback_phrase, phrase);
  EXPECT_EQ(facts.first_marker, first_marker);
  EXPECT_EQ(facts.first_marker_cut, marker_cut);
  EXPECT_EQ(facts.markers_disagree, disagree);
  EXPECT_EQ(facts.valid_utf8, valid);
}

DeviceLogFacts scan_in_pieces(std::string_view stream, std::size_t piece) {
  DeviceLogScan scan;
  // substr shortens the last piece to what is left. The piece size must be above zero or the loop
  // would not advance; an empty stream is not fed at all and goes straight to finish().
  for (std::size_t at = 0; at < stream.size(); at += piece) scan.feed(stream.substr(at, piece));
  // Closes what the last piece left open: a line without a line end is still judged, and an
  // unfinished UTF-8 sequence makes the stream invalid.
  scan.finish();
  return scan.facts();
}

// A stream read in pieces of any size gives the facts of the whole: phrases, marker
// lines and UTF-8 sequences cut between two reads are seen whole.
TEST(DeviceLogScan, FactsDoNotDependOnWhereTheStreamIsCut) {
  const std::string good = marker(json::array({cuda()}));
  // The expected marker text, without the marker word and without the blanks or line ends that the
  // cases put around the line.
  const std::string payload = good.substr(kCyclesDeviceMarker.size());
  struct Case {
    std::string label, stream;
    bool phrase;
    std::optional<std::string> first_marker;
    bool disagree, valid;
  } cases[] = {
      {"probe, then the phrase", "Gr\xC3\xBC\xC3\x9F\r\n" + good + "\r\nFra:1 FALLING back TO cpu now", true,
       payload, false, true},
      {"phrase inside a very long line", std::string(100'000, 'w') + "rendering on CPU", true, std::nullopt,
       false, true},
      {"probe repeated with blanks", "  " + good + "\n\t" + good + " \n", false, payload, false, true},
      {"a second report that differs", good + "\nQUIBB_CYCLES_DEVICE {}\n", false, payload, true, true},
      {"an invalid byte", good + "\nFra:1 \xFF\n", false, payload, false, false},
      {"a sequence left unfinished at the end", good + "\n\xE2\x82", false, payload, false, false},
  };
  for (const Case& c : cases) {
    // Pieces of one byte split every multi-byte character, phrase and marker; 2, 3 and 7 put the
    // cuts at other places, and the last size feeds the stream whole for comparison.
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.stream.size()}) {
      SCOPED_TRACE(c.label + ", pieces of " + std::to_string(piece));
      expect_facts(scan_in_pieces(c.stream, piece), c.phrase, c.first_marker, false, c.disagree, c.valid);
    }
  }
}

// A stream made of a head, `filler` bytes of "w" and a tail, so that a 100 MiB line
// needs no 100 MiB string.
struct CutStream {
  std::string head;
  std::size_t filler = 0;
  std::string tail;
};

// The stream as the runner hands it on: reads of `read` bytes, each fed as it comes.
DeviceLogFacts scan_in_reads(const CutStream& s, std::size_t read) {
  DeviceLogScan scan;
  const std::size_t total = s.head.size() + s.filler + s.tail.size();
  // One buffer is cleared and refilled for each read, so a scan may not rely on bytes of an
  // earlier feed still being there; what it needs later it must keep itself.
  std::string bytes;
  for (std::size_t at = 0; at < total; at += read) {
    bytes.clear();
    // One read can span head, filler and tail, so it is put together part by part. With a head of
    // 21 bytes and reads of 4099, the first read takes the whole head and then 4078 bytes of
    // filler.
    for (std::size_t i = at; i < std::min(total, at + read);) {
      if (i < s.head.size()) {
        const std::size_t n = std::min(s.head.size(), at + read) - i;
        bytes.append(s.head, i, n);
        i += n;
      } else if (i < s.head.size() + s.filler) {
        const std::size_t n = std::min(s.head.size() + s.filler, at + read) - i;
        bytes.append(n, 'w');
        i += n;
      } else {
        // The offset within the tail, above zero when an earlier read already took its beginning.
        const std::size_t from = i - s.head.size() - s.filler;
        const std::size_t n = std::min(total, at + read) - i;
        bytes.append(s.tail, from, n);
        i += n;
      }
    }
    scan.feed(bytes);
  }
  scan.finish();
  return scan.facts();
}

// The table of cuts: phrases and marker lines cut between reads at every place, CR
// and CRLF line ends, NULs, a 100 MiB line, UTF-8 errors on either side of a word
// boundary, and marker lines among many whole lines of one read.
TEST(DeviceLogScan, EveryCutBetweenReadsGivesTheFactsOfTheWhole) {
  const std::string good = marker(json::array({cuda()}));
  const std::string payload = good.substr(kCyclesDeviceMarker.size());
  constexpr std::size_t kLongLine = 100 * 1024 * 1024;
  constexpr std::size_t kKeptLine = 64 * 1024;  // the longest marker line a scan judges
  struct Case {
    std::string label;
    CutStream stream;
    bool phrase;
    std::optional<std::string> first_marker;
    bool marker_cut, valid;
    bool disagree = false;
  };
  // The lines have 31 to 33 bytes, so 3000 of them exceed 90,000 bytes, more than the 64 KiB reads
  // used below. A marker line behind them therefore arrives in a later read, with many whole lines
  // around it.
  std::string many_lines;
  for (int i = 0; i < 3000; ++i) many_lines += "Fra:1 Mem:1.00M | Sample " + std::to_string(i % 128) + "/128\n";
  // Strings with NULs are given their length, since construction from a plain literal would stop
  // at the first NUL; 19 is three NULs plus the 16 characters of the phrase. In the lone CR case
  // the marker stands in mid-line and the phrase is broken by the CR, so neither counts. In the
  // 100 MiB marker case the marker, the brace and the kept w's make exactly 64 KiB.
  std::vector<Case> cases = {
      {"a phrase cut between reads", {"Fra:1 Falling Back To CPU now\n"}, true, std::nullopt, false, true},
      {"the probe's line ended by CRLF", {"Fra:1\r\n" + good + "\r\nFra:1\r\n"}, false, payload, false, true},
      {"a lone CR ends no line",
       {"Fra:1\r" + good + "\rfalling back\rto cpu\n"},
       false,
       std::nullopt,
       false,
       true},
      {"a phrase after NULs", {std::string("\0\0\0rendering on cpu", 19)}, true, std::nullopt, false, true},
      {"NULs before the marker: no marker line", {std::string("\0", 1) + good + "\n"}, false, std::nullopt, false,
       true},
      {"the probe's line after a line of NULs", {std::string(9, '\0') + "\n" + good + "\n"}, false, payload, false,
       true},
      {"a phrase at the end of a 100 MiB line", {"", kLongLine, "rendering on CPU\n"}, true, std::nullopt, false,
       true},
      {"a 100 MiB marker line is judged by its first 64 KiB",
       {"QUIBB_CYCLES_DEVICE {", kLongLine, "}\n"},
       false,
       "{" + std::string(kKeptLine - kCyclesDeviceMarker.size() - 1, 'w'),
       true,
       true},
      {"the probe's line after a 100 MiB line", {"", kLongLine, "\n" + good + "\n"}, false, payload, false, true},
      {"the probe's line among many lines", {many_lines + "  " + good + " \r\n" + many_lines}, false, payload, false,
       true},
      {"a differing marker line among many lines",
       {many_lines + good + "\n" + many_lines + "QUIBB_CYCLES_DEVICE {}\n" + many_lines},
       false,
       payload,
       false,
       true,
       true},
      {"a marker past the first 64 KiB of its line", {std::string(70'000, 'w') + good + "\n" + many_lines}, false,
       std::nullopt, false, true},
  };
  // UTF-8 sequences on every side of the eight-byte words the check reads.
  for (std::size_t pad = 0; pad <= 17; ++pad) {
    // Padding of 0 to 17 bytes moves the sequence through each position of two eight-byte words
    // and into the third.
    const std::string ascii(pad, 'a');
    cases.push_back({"an invalid byte after " + std::to_string(pad), {ascii + "\xFF" + "bcdefghij\n"}, false,
                     std::nullopt, false, false});
    // Without the line feed the bytes E2 82 AC would form one valid character. A check that drops
    // line ends before it looks at the bytes would miss the error.
    cases.push_back({"a sequence broken by a line end after " + std::to_string(pad),
                     {ascii + "\xE2\x82\n\xAC"},
                     false,
                     std::nullopt,
                     false,
                     false});
    // The valid counterpart: the character must pass at each position, and the marker on the next
    // line, which has no line end, must still be found.
    cases.push_back({"a three-byte character after " + std::to_string(pad),
                     {ascii + "\xE2\x82\xAC" + ascii + "\n" + good},
                     false,
                     payload,
                     false,
                     true});
  }
  for (const Case& c : cases) {
    const std::size_t total = c.stream.head.size() + c.stream.filler + c.stream.tail.size();
    // 4099 and 64 KiB plus 7 are no multiples of eight, so the cuts drift through the words and
    // lines from read to read, while 64 KiB keeps them aligned.
    std::vector<std::size_t> reads = {4096 + 3, 64 * 1024, 64 * 1024 + 7};
    // Streams without filler are also fed in one read; for the others that would need the 100 MiB
    // string that CutStream avoids.
    if (c.stream.filler == 0) reads.push_back(total);
    // A short stream gets each read size from 1 to its full length instead. A size of k puts the
    // first cut after byte k, so each place in the stream is a cut at least once.
    if (total <= 4096) {  // cut at every place
      reads.clear();
      for (std::size_t read = 1; read <= total; ++read) reads.push_back(read);
    }
    for (std::size_t read : reads) {
      SCOPED_TRACE(c.label + ", reads of " + std::to_string(read));
      expect_facts(scan_in_reads(c.stream, read), c.phrase, c.first_marker, c.marker_cut, c.disagree, c.valid);
    }
  }
}

TEST(DeviceLogScan, TheLogsFactsFollowStdoutThenStderr) {
  const std::string good = marker(json::array({cuda()}));
  // The same devices as the good line but with the scene on the CPU, so the two reports differ in
  // one field.
  const std::string other = marker(json::array({cuda()}), "CUDA", "CPU");
  // Each stream has a scan of its own, so a line or character left open at the end of stdout
  // cannot run on into stderr.
  const auto facts = [](const std::string& stream) { return scan_in_pieces(stream, 4096); };
  const Expect proven{true, "", "CUDA", false, kHostUuid, 0, kHostName};
  const Expect unreported{false, "blender_device_unreported", "", true, "", std::nullopt, ""};
  // A phrase turns the result into a fallback, but the marker is still read, so backend, index and
  // GPU name are filled in.
  const Expect fallback{false, "cpu_fallback", "CUDA", true, "", 0, kHostName};
  struct Case {
    std::string label, out, err;
    Expect expect;
  } cases[] = {
      {"probe on stdout", good + "\n", "", proven},
      {"probe on stderr", "Fra:1\n", good + "\n", proven},
      {"stderr disagrees with stdout", good + "\n", other + "\n", unreported},
      {"a phrase on stderr", good + "\n", "Falling back to CPU\n", fallback},
      // An invalid stream brings no marker, but its phrases still count.
      {"probe on an invalid stdout",
       good + "\n\xFF",
       "",
       {false, "blender_device_unreported", "", false, "", std::nullopt, ""}},
      {"phrase on an invalid stderr", good + "\n", "cpu fallback \xFF", fallback},
      {"a probe line longer than a scan keeps", good + std::string(70'000, ' ') + "x\n", "", unreported},
  };
  // In the last row the complete JSON lies within the first 64 KiB, yet the line runs on with
  // 70,000 blanks and an x. A cut line does not show what follows, so it proves no device. In the
  // row with an invalid stdout the good marker is ignored, and without a phrase cpu_fallback stays
  // false.
  for (const Case& c : cases)
    expect_selection(select_compute_device(log_facts(facts(c.out), facts(c.err)), kHostUuid, kHostName, ""),
                     c.expect, c.label);
}

TEST(DeviceSelectionResult, CopiesTextsUnproven) {
  // The arguments go into the selection as given, without comparison against a host, and proven is
  // false because the caller states a reason for failure.
  const auto s = device_selection_result("gpu_name_mismatch", "CUDA", false, "GPU-1", 2, "Quadro");
  EXPECT_FALSE(s.proven);
  EXPECT_EQ(s.reason, "gpu_name_mismatch");
  EXPECT_EQ(s.gpu_uuid, "GPU-1");
  EXPECT_EQ(s.gpu_index, 2u);
  EXPECT_EQ(s.gpu_name, "Quadro");
}

}  // namespace
}  // namespace qfh
