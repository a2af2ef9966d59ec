// The embedded benchmark payloads: the kit tar as the build packed it, and the pins
// the program, the bootstrap script and the kit's contract share.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "payload_pins.h"
#include "payloads/payloads.h"

namespace qfh {
namespace {

// Every member of the kit lies under this folder. kit_files() cuts it off by length alone, without
// comparing it; the first test checks that each name really starts with it.
constexpr std::string_view kTop = "QUIBB-EXTERNAL-BENCHMARK-SUBMISSION-KIT-V2/";

// One archive member: the header fields the tests compare, then the content without its padding.
struct TarMember {
  std::string name;
  char type = 0;
  unsigned long mode = 0, uid = 0, gid = 0, mtime = 0;
  std::string uname, gname, magic;
  std::string bytes;
};

// Header texts are padded with NUL bytes, so the value ends at the first one. A field filled to
// its full width has none; find() then returns npos and substr() takes the whole width.
std::string field(std::string_view block, std::size_t offset, std::size_t len) {
  std::string_view f = block.substr(offset, len);
  return std::string(f.substr(0, f.find('\0')));
}

// Numbers are stored as octal text: "0000644" gives 0644, which is 420. The added "0" lets an
// empty field read as zero, where std::stoul would throw on an empty text.
unsigned long octal(std::string_view block, std::size_t offset, std::size_t len) {
  return std::stoul("0" + field(block, offset, len), nullptr, 8);
}

// The members of a ustar archive, read by hand (a test must not trust the packer).
std::vector<TarMember> read_tar(std::string_view tar) {
  std::vector<TarMember> members;
  std::size_t pos = 0;
  while (pos + 512 <= tar.size()) {
    const std::string_view block = tar.substr(pos, 512);
    // A block of nothing but zero bytes marks the end of the archive; what follows is padding and
    // no member.
    if (block.find_first_not_of('\0') == std::string_view::npos) break;
    TarMember m;
    // The format splits a path longer than the 100-byte name field and keeps its front part here,
    // without the slash between them.
    const std::string prefix = field(block, 345, 155);
    m.name = (prefix.empty() ? "" : prefix + "/") + field(block, 0, 100);
    m.mode = octal(block, 100, 8);
    m.uid = octal(block, 108, 8);
    m.gid = octal(block, 116, 8);
    const unsigned long size = octal(block, 124, 12);
    m.mtime = octal(block, 136, 12);
    m.type = block[156];
    // Taken raw and not through field(), because the NUL after "ustar" is part of the six bytes
    // being checked.
    m.magic = std::string(block.substr(257, 6));
    m.uname = field(block, 265, 32);
    m.gname = field(block, 297, 32);
    // The content starts right after the 512-byte header. substr() shortens the piece if the
    // archive ends early, so a cut-off member shows up as a wrong digest, not as a read past the
    // end.
    m.bytes = std::string(tar.substr(pos + 512, size));
    members.push_back(m);
    // Content is padded to full blocks. For 700 bytes, (700 + 511) / 512 is 2, so the step is 512
    // + 1024 = 1536; an empty file moves on by its header alone.
    pos += 512 + (size + 511) / 512 * 512;
  }
  return members;
}

// Maps each path inside the kit to its content, so "VERSION" is found without the top folder. If a
// name occurred twice, the later member would win; the strict order checked below rules that out.
std::map<std::string, std::string> kit_files() {
  std::map<std::string, std::string> files;
  for (const auto& m : read_tar(payloads::kit_bytes())) files[m.name.substr(kTop.size())] = m.bytes;
  return files;
}

// The pinned digest covers the whole archive, so it holds only while order, times, owners and
// modes are the same in every build.
TEST(BenchPayloads, KitTarHoldsTwentyFiveFilesInByteOrderWithFixedMetadata) {
  const auto members = read_tar(payloads::kit_bytes());
  ASSERT_EQ(members.size(), 25u);
  std::string previous;
  for (const auto& m : members) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(m.name.starts_with(kTop));
    // Strictly greater, so a name that occurs twice fails as well as one out of order. The empty
    // starting value lets the first member pass.
    EXPECT_GT(m.name, previous);  // byte order, no folder entries
    previous = m.name;
    EXPECT_EQ(m.type, '0');
    // The length is given because a plain literal would end at its NUL and yield five characters.
    EXPECT_EQ(m.magic, std::string("ustar\0", 6));
    EXPECT_EQ(m.mtime, 0u);
    EXPECT_EQ(m.uid, 0u);
    EXPECT_EQ(m.gid, 0u);
    EXPECT_EQ(m.uname, "");
    EXPECT_EQ(m.gname, "");
    const bool script = m.name.ends_with(".sh") || m.name.ends_with(".py");
    // Only shell and Python scripts are executable; other files must not be.
    EXPECT_EQ(m.mode, script ? 0755u : 0644u);
  }
  const auto files = kit_files();
  for (const char* name : {"SHA256SUMS", "VERSION", "contract/contract.json", "tools/run_v6.py",
                           "tools/validate_submission.py", "run-benchmark.sh", "build-submission-bundle.sh"})
    EXPECT_TRUE(files.contains(name)) << name;
  EXPECT_EQ(files.at("VERSION"), "2.0.0\n");
  EXPECT_NE(files.at("tools/validate_submission.py").find("v6-precision-v1"), std::string::npos);
}

// Each line is 64 hex digits, two separator characters and a path starting with "./".
TEST(BenchPayloads, ChecksumListCoversTheOtherFilesCaseInsensitivelySorted) {
  const auto files = kit_files();
  const std::string& sums = files.at("SHA256SUMS");
  std::vector<std::string> listed;
  std::size_t pos = 0;
  while (pos < sums.size()) {
    const std::size_t end = sums.find('\n', pos);
    const std::string line = sums.substr(pos, end - pos);
    pos = end + 1;
    // 64 + 2 + 2 = 68 characters is the shortest line that can be taken apart, which keeps the
    // offsets below inside it.
    ASSERT_GE(line.size(), 68u);
    const std::string path = line.substr(66);
    ASSERT_TRUE(path.starts_with("./")) << line;
    // at() throws for a listed path that the kit lacks, so such a line fails the test too.
    EXPECT_EQ(line.substr(0, 64), sha256_hex(files.at(path.substr(2)))) << path;
    listed.push_back(path.substr(2));
  }
  // The kit's 25 files without the list, which can't hold its own digest.
  EXPECT_EQ(listed.size(), 24u);
  auto lower = [](std::string s) {
    // The cast matters: std::tolower is undefined for a negative char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // This order differs from the archive's byte order: there "VERSION" comes before
  // "contract/contract.json", because capitals sort first, and here after it. Being strict, it
  // also excludes a path listed twice.
  for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LT(lower(listed[i - 1]), lower(listed[i]));
}

TEST(BenchPayloads, ProgramScriptAndContractShareTheirPins) {
  EXPECT_EQ(sha256_hex(payloads::zstd_bytes()), pins::kZstdSha256);
  EXPECT_EQ(sha256_hex(payloads::kit_bytes()), pins::kKitSha256);
  const auto files = kit_files();
  const std::string& contract_text = files.at("contract/contract.json");
  // Taken over the text as packed, so a change of spacing alone breaks the pin even if the JSON
  // means the same.
  EXPECT_EQ(sha256_hex(contract_text), pins::kContractSha256);

  const json contract = json::parse(contract_text);
  EXPECT_EQ(contract_text, contract.dump(2) + "\n");  // sorted keys, two-space indent, final line end
  EXPECT_EQ(contract["runtime"]["archive_sha256"], pins::kBlenderArchiveSha256);
  EXPECT_EQ(contract["runtime"]["binary_sha256"], pins::kBlenderBinarySha256);
  const json& workload = contract["workload"]["files"];
  // The entries below are read by position, so the count is checked first and the order of the
  // list matters.
  ASSERT_EQ(workload.size(), 8u);
  EXPECT_EQ(workload[0]["sha256"], sha256_hex(files.at("contract/benchmark_v4_scene.py")));
  EXPECT_EQ(workload[1]["sha256"], sha256_hex(files.at("contract/benchmark_v4_settings.json")));
  EXPECT_EQ(workload[7]["path"], "score_v4.json");
  EXPECT_EQ(workload[7]["sha256"], sha256_hex(files.at("contract/score_v4.json")));
  EXPECT_EQ(json::parse(files.at("submission-manifest.schema.json"))["properties"]["runtime_binary_sha256"]["const"],
            pins::kBlenderBinarySha256);

  const std::string script(payloads::bootstrap_bytes());
  EXPECT_TRUE(script.starts_with("#!/usr/bin/env bash\n"));
  EXPECT_EQ(script.find('\r'), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);  // every placeholder replaced
  // The installed kit is judged against the embedded checksum list, which covers every other file.
  const std::string sums_digest = sha256_hex(files.at("SHA256SUMS"));
  // The kit list's digest is computed here and has no pin of its own. The map holds only views, so
  // sums_digest must outlive it.
  const std::map<std::string, std::string_view> expected = {{"ZSTD_SHA256", pins::kZstdSha256},
                                                            {"CONTRACT_SHA256", pins::kContractSha256},
                                                            {"BLENDER_SHA256", pins::kBlenderBinarySha256},
                                                            {"ARCHIVE_SHA256", pins::kBlenderArchiveSha256},
                                                            {"LIBSM_SHA256", pins::kLibSmSha256},
                                                            {"LIBICE_SHA256", pins::kLibIceSha256},
                                                            {"KIT_SUMS_SHA256", sums_digest}};
  for (const auto& [name, pin] : expected) {
    // The line breaks on both sides make the assignment fill a whole line, so a longer name that
    // ends in the same letters, or a commented-out line, can't match.
    const std::regex line("\n" + name + "=\"([0-9a-f]{64})\"\n");
    std::smatch match;
    // The match points into the script and doesn't copy it, so the script has to be a named string
    // that lives as long as the match is read.
    ASSERT_TRUE(std::regex_search(script, match, line)) << name;
    EXPECT_EQ(match[1].str(), pin) << name;
  }
}

}  // namespace
}  // namespace qfh
