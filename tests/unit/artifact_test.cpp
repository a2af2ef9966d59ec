// The render artifact: which files are frames, their order and numbers, the three
// leading entries, the fixed entry options, and byte-identical repeats.
#include "worker/artifact.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>

#include "base/digest.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::write_file;

// One central-directory record of a zip file.
struct CentralEntry {
  std::string name;
  std::uint16_t made_by = 0, method = 0, time = 0, date = 0;
  std::uint32_t external = 0;
};

// Zip numbers are little-endian. The casts to unsigned char stop a byte such as 0xA4 from being
// sign-extended and flooding the upper bits. Both at and at + 1 must lie inside the string.
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
// The upper half is widened to 32 unsigned bits before the shift, so a set top bit, as in
// 0x81A40000, does not overflow a signed int.
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | (std::uint32_t{u16(b, at + 2)} << 16); }

// Reads the directory independently of the code under test: it finds the end record, takes the
// entry count and directory offset from it, then walks the records one after another. A missing
// signature gives an empty list, which makes the callers' name comparisons fail.
std::vector<CentralEntry> central_directory(const std::string& zip) {
  // The end record closes the archive, so the search runs from the back; the same four bytes
  // inside packed data further ahead do not matter.
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return {};
  const std::uint16_t count = u16(zip, end + 10);
  std::size_t at = u32(zip, end + 16);
  std::vector<CentralEntry> entries;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (zip.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) return {};
    CentralEntry e;
    e.made_by = u16(zip, at + 4);
    e.method = u16(zip, at + 10);
    e.time = u16(zip, at + 12);
    e.date = u16(zip, at + 14);
    // Name, extra field and comment vary in length and follow the 46 fixed bytes. All three
    // lengths are needed to reach the next record.
    const std::uint16_t name_len = u16(zip, at + 28), extra_len = u16(zip, at + 30), comment_len = u16(zip, at + 32);
    e.external = u32(zip, at + 38);
    e.name = zip.substr(at + 46, name_len);
    entries.push_back(e);
    // A record for "job.json" with no extra field and no comment takes 46 + 8 = 54 bytes.
    at += 46 + name_len + extra_len + comment_len;
  }
  return entries;
}

std::vector<std::string> names(const std::vector<CentralEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

class Artifact : public ::testing::Test {
 protected:
  fs::path out() const { return dir_.path() / "out"; }
  fs::path zip_path() const { return dir_.path() / "artifact.zip"; }
  // The job id carries blanks on both sides on purpose: the manifest test expects "abcdefgh", so
  // packing has to trim it.
  Result<ArtifactPack> pack(const std::string& log = "log") {
    return package_render_artifact(json{{"job_id", " abcdefgh "}}, out(), zip_path(), log);
  }
  test::TempDir dir_;
};

TEST_F(Artifact, OneFrameAmongOtherFiles) {
  write_file(out() / "frame_0001.png", "\x89PNG one");
  write_file(out() / "notes.txt", "notes");
  fs::create_directories(out() / "frame_x.png");
  write_file(dir_.path() / "worker-identity.json", "secret");
  // This link and the folder above both have names that fit a frame, but neither is a regular
  // file. They are skipped without failing the pack, so frame_count stays 1 and the identity's
  // text is not followed into the archive.
  fs::create_symlink(dir_.path() / "worker-identity.json", out() / "frame_0002.png");
  auto packed = pack();
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(packed->frame_count, 1u);
  const std::string bytes = read_file(zip_path());
  ASSERT_TRUE(packed->archive.in_file());
  EXPECT_EQ(packed->archive.size(), bytes.size());
  EXPECT_EQ(packed->sha256, sha256_hex(bytes));
  // The buffer is one byte larger than the file, so a read that returns exactly the file's size
  // shows that nothing follows. It also shows that the descriptor is handed over positioned at the
  // start.
  std::string from_descriptor(bytes.size() + 1, '\0');
  ASSERT_EQ(::read(packed->archive.fd(), from_descriptor.data(), from_descriptor.size()),
            static_cast<ssize_t>(bytes.size()));
  // Drops the spare byte, which would otherwise make the comparison fail.
  from_descriptor.resize(bytes.size());
  EXPECT_EQ(from_descriptor, bytes);
  const auto entries = central_directory(bytes);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"manifest.json", "job.json", "render-log.txt",
                                                      "output/frame_0001.png"}));
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, 8) << e.name;          // Deflate
    EXPECT_EQ(e.time, 0) << e.name;            // 00:00:00
    // A DOS date packs years since 1980, month and day into 7, 4 and 5 bits: 0x21 is year 0, month
    // 1, day 1. A fixed stamp is needed for repeated packs to match.
    EXPECT_EQ(e.date, 0x21) << e.name;         // 1980-01-01
    EXPECT_EQ(e.made_by >> 8, 3) << e.name;    // Unix
    // The upper 16 bits hold the Unix mode: 0x81A4 is octal 100644, a regular file its owner may
    // write and others may read.
    EXPECT_EQ(e.external, 0x81A40000u) << e.name;
  }
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
}

TEST_F(Artifact, OrderNamesAndNumbers) {
  write_file(out() / "frame_0001.exr", "a");
  write_file(out() / "FRAME_0002.EXR", "bb");
  write_file(out() / "frame_.png", "ccc");
  write_file(out() / "frame_10.png", "dddd");
  write_file(out() / "frame_9.png", "eeeee");
  auto packed = pack();
  ASSERT_TRUE(packed) << packed.error();
  // Frames are ordered by the bytes of their names, not by number: "F" comes before "f", "."
  // before "0", and "frame_10" before "frame_9" because "1" is less than "9".
  EXPECT_EQ(names(central_directory(read_file(zip_path()))),
            (std::vector<std::string>{"manifest.json", "job.json", "render-log.txt", "output/FRAME_0002.EXR",
                                      "output/frame_.png", "output/frame_0001.exr", "output/frame_10.png",
                                      "output/frame_9.png"}));
  EXPECT_EQ(packed->frame_count, 5u);
}

TEST(FrameNumber, DigitsOfTheName) {
  EXPECT_EQ(frame_number_from_name("frame_0001.png"), 1);
  EXPECT_EQ(frame_number_from_name("frame_0012.exr"), 12);
  // With no digits in the name the number falls back to 1.
  EXPECT_EQ(frame_number_from_name("frame_.png"), 1);
  // Digits are gathered across other characters, so 1a2 reads as 12.
  EXPECT_EQ(frame_number_from_name("frame_1a2.png"), 12);
  EXPECT_EQ(frame_number_from_name("frame_9223372036854775807.png"), 9223372036854775807);
  // One more than the largest signed 64-bit value does not fit, and the result is the same
  // fallback of 1 instead of a wrapped number.
  EXPECT_EQ(frame_number_from_name("frame_9223372036854775808.png"), 1);
}

TEST_F(Artifact, ManifestRecordAndLogHead) {
  write_file(out() / "frame_0001.png", "PNGDATA");
  std::string log;
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // escape before it.
  for (int i = 0; i < 10'000; ++i) log += "\xc3\xa9" "a";  // 20,000 characters, 30,000 bytes
  auto packed = pack(log);
  ASSERT_TRUE(packed) << packed.error();
  // Stored entries are deflated; unpack them with python's zipfile, which the service side uses too.
  write_file(dir_.path() / "check.py",
             "import json,sys,zipfile\n"
             "z=zipfile.ZipFile(sys.argv[1])\n"
             "print(json.dumps({n: z.read(n).decode('utf-8') for n in z.namelist()}))\n");
  auto run = test::run_program("/usr/bin/python3", {(dir_.path() / "check.py").string(), zip_path().string()});
  ASSERT_EQ(run.code, 0) << run.err;
  const json entries = json::parse(run.out);
  const std::string manifest = entries["manifest.json"];
  // Parsing and dumping again gives sorted keys and an indent of two, so equality fixes the
  // manifest's exact layout and not just its values.
  EXPECT_EQ(manifest, json::parse(manifest).dump(2));
  // The size and digest of a frame describe its unpacked contents: "PNGDATA" is 7 bytes.
  EXPECT_EQ(json::parse(manifest),
            (json{{"frame_count", 1}, {"frame_end", 1}, {"frame_start", 1}, {"job_id", "abcdefgh"},
                  {"schema", "quibb.render-artifact.v1"},
                  {"frames", json::array({json{{"bytes", 7}, {"frame", 1}, {"path", "output/frame_0001.png"},
                                               {"sha256", sha256_hex("PNGDATA")}}})}}));
  EXPECT_EQ(json::parse(std::string(entries["job.json"])),
            (json{{"engine", "cycles"}, {"frame_count", 1}, {"frame_end", 1}, {"frame_start", 1},
                  {"job_id", "abcdefgh"}, {"renderer", "blender"}}));
  const std::string head = entries["render-log.txt"];
  // A limit of 16,000 bytes would end after 5,333 pairs and one more byte, half of a two-byte
  // character, and the script's UTF-8 decoding would fail.
  EXPECT_EQ(head, log.substr(0, 24'000));  // 16,000 characters of three bytes per pair
  EXPECT_EQ(entries["output/frame_0001.png"], "PNGDATA");
}

TEST_F(Artifact, TwoPacksAreByteIdentical) {
  write_file(out() / "frame_0001.png", std::string(100'000, 'x'));
  auto first = pack();
  ASSERT_TRUE(first);
  const std::string first_bytes = read_file(zip_path());
  // The first archive is still in place, so packing must also cope with an existing file at the
  // target.
  auto second = pack();
  ASSERT_TRUE(second);
  EXPECT_EQ(first_bytes, read_file(zip_path()));
  EXPECT_EQ(first->sha256, second->sha256);
}

// The bytes of a fixed job, log and frames, as every earlier build wrote them.
TEST_F(Artifact, ArchiveBytesAreTheKnownOnes) {
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same noise in each
  // run. The bytes come from bit 16 upwards, as the low bits of such a generator repeat quickly.
  // Noise hardly deflates, while the ramp below deflates well, so both kinds of data are covered.
  std::string noise(300'000, '\0');
  unsigned x = 12345;
  for (auto& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  std::string ramp;
  for (int i = 0; i < 200'000; ++i) ramp.push_back(static_cast<char>(i % 251));
  write_file(out() / "frame_0001.png", noise);
  write_file(out() / "frame_0002.exr", ramp);
  // An empty frame is still a frame; its upper-case name also puts it ahead of the other two.
  write_file(out() / "FRAME_0003.PNG", "");
  std::string log;
  for (int i = 0; i < 9'000; ++i) log += "\xc3\xa9" "b";
  auto packed = package_render_artifact(json{{"job_id", "job-golden-0001"}}, out(), zip_path(), log);
  ASSERT_TRUE(packed) << packed.error();
  // The digest covers the whole archive, so a change in entry order, stamps, manifest layout or
  // the deflate stream shows up here.
  EXPECT_EQ(packed->sha256, "b9cd98dfd931062c3a4c9b89663c55c1985ad73098e2874db756fe57989c90e8");
  EXPECT_EQ(sha256_hex(read_file(zip_path())), "b9cd98dfd931062c3a4c9b89663c55c1985ad73098e2874db756fe57989c90e8");
  EXPECT_EQ(packed->archive.size(), 302'294u);
}

TEST_F(Artifact, FramesThatAreNotTheRendersOwnAreRefused) {
  const fs::path identity = dir_.path() / "worker-identity.json";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  struct Case {
    std::string label;
    std::function<void()> prepare;
  };
  // Each prepare starts from an empty frames folder, a fresh identity file and no archive, then
  // spoils one thing. A hard link is a regular file by type, unlike the symbolic link that is
  // skipped elsewhere, and it has to refuse the whole pack. The lambdas refer to the local paths
  // above, so those must outlive the loop.
  const std::vector<Case> cases = {
      {"hard link to the identity",
       [&] {
         write_file(out() / "frame_0001.png", "frame");
         fs::create_hard_link(identity, out() / "frame_0002.png");
       }},
      {"backslash in the name", [&] { write_file(out() / "frame_00\\01.png", "frame"); }},
      {"line feed in the name", [&] { write_file(out() / "frame_00\n01.png", "frame"); }},
      {"blank in the name", [&] { write_file(out() / "frame_00 01.png", "frame"); }},
      {"non-ASCII in the name", [&] { write_file(out() / "frame_\xc3\xa9" "01.png", "frame"); }},
      {"frames folder a link",
       [&] {
         // The folder has to go first, since a link cannot be created over an existing name.
         fs::remove_all(out());
         write_file(elsewhere / "frame_0001.png", "frame");
         fs::create_directory_symlink(elsewhere, out());
       }},
      {"too many frames",
       [&] {
         // Counting up to and including the limit makes one frame too many.
         for (std::size_t i = 0; i <= kArtifactMaxFrames; ++i) write_file(out() / ("frame_" + std::to_string(i) + ".png"), "f");
       }},
      {"a frame beyond the size cap",
       [&] {
         write_file(out() / "frame_0001.exr", "");
         fs::resize_file(out() / "frame_0001.exr", kArtifactMaxFrameBytes + 1);  // sparse
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // In the linked-folder case this removes the link and not its target, so the target is cleared
    // separately.
    fs::remove_all(out());
    fs::remove_all(elsewhere);
    fs::remove(zip_path());
    fs::create_directories(out());
    write_file(identity, "{\"token\":\"secret-token\"}");
    c.prepare();
    auto packed = pack();
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error(), "artifact_frame_refused");
    // A refusal must not leave an archive behind, not even a partial one.
    EXPECT_FALSE(fs::exists(zip_path()));
  }
  // The same folder with only the render's own frame packs.
  fs::remove_all(out());
  write_file(out() / "frame_0001.png", "frame");
  // This is the counter-check: the setup itself packs, so the refusals above come from what each
  // case added.
  EXPECT_TRUE(pack());
}

TEST(FrameNames, ExactPattern) {
  // Either letter case passes, and the part after the underscore may be empty. A second dot, a
  // backslash, a blank or a control character is refused, as is a missing underscore or anything
  // ahead of "frame".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"frame_0001.png", true}, {"FRAME_0002.EXR", true}, {"frame_.png", true},  {"frame_1a-2_b.exr", true},
      {"frame_0001.jpg", false}, {"frame_00.01.png", false}, {"frame_0\\1.png", false},
      {"frame_0\n1.png", false}, {"frame_0 1.png", false},  {"frame_0\x01" "1.png", false},
      {"frame.png", false},     {"xframe_1.png", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_exact_frame_name(name), want) << name;
}

TEST_F(Artifact, Refusals) {
  EXPECT_EQ(pack().error(), "complete_payload_missing");  // no out folder
  fs::create_directories(out());
  EXPECT_EQ(pack().error(), "complete_payload_missing");  // empty
  EXPECT_FALSE(fs::exists(zip_path()));
  // With a valid frame in place, the errors that follow can come only from the job id.
  write_file(out() / "frame_0001.png", "x");
  // A number is not converted to text; it counts as a missing id, whereas a string with a dot is
  // present but invalid and gets its own code.
  EXPECT_EQ(package_render_artifact(json{{"job_id", 12345678}}, out(), zip_path(), "").error(), "job_id_required");
  EXPECT_EQ(package_render_artifact(json::object(), out(), zip_path(), "").error(), "job_id_required");
  EXPECT_EQ(package_render_artifact(json{{"job_id", "a.bcdefgh"}}, out(), zip_path(), "").error(), "INVALID_JOB_ID");
}

}  // namespace
}  // namespace qfh
