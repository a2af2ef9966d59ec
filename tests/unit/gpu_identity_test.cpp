// GPU names normalised, and the matching of GPU identities and evidence.
#include "availability/gpu_identity.h"

#include <gtest/gtest.h>

namespace qfh {
namespace {

TEST(GpuName, Normalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  NVIDIA GeForce RTX 4090  ", "rtx 4090"},
      {"NVIDIA RTX A6000", "rtx a6000"},
      {"GeForce GTX  1080", "gtx 1080"},
      {"NVIDIA  GeForce RTX 3080", "geforce rtx 3080"},  // prefix removed before spaces collapse
      {"nvidia geforce nvidia rtx", "nvidia rtx"},       // one prefix only
      {"Tesla\tT4", "tesla t4"},
      {"NVIDIA GeForce ", "geforce"},  // trimmed first, so only "nvidia " matches
      {"NVIDIA", "nvidia"},
      {"", ""},
      {"   ", ""},
      {"\xC2\xA0NVIDIA RTX\xE2\x80\x83"
       "A6000\xC2\xA0",
       "rtx a6000"},  // Unicode white space
      // Only ASCII letters are lower-cased.
      {"NVIDIA \xC3\x89LITE", "\xC3\x89lite"},
      {"RTX \xE2\x84\xAA", "rtx \xE2\x84\xAA"},  // KELVIN SIGN stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_gpu_name(in), out) << in;
}

TEST(GpuIdentity, Matches) {
  struct Case {
    std::string uuid_a, name_a, uuid_b, name_b;
    bool match;
  };
  const std::vector<Case> cases = {
      {"GPU-1", "NVIDIA GeForce RTX 4090", "GPU-1", "GeForce RTX 4090", true},
      {" GPU-1 ", "RTX 4090", "GPU-1", "rtx  4090", true},  // uuids trimmed, names normalised
      {"GPU-1", "RTX 4090", "GPU-2", "RTX 4090", false},
      {"GPU-1", "RTX 4090", "gpu-1", "RTX 4090", false},  // uuids are case-sensitive
      {"", "RTX 4090", "", "RTX 4090", false},            // empty uuid A
      {"  ", "RTX 4090", "  ", "RTX 4090", false},
      {"GPU-1", "", "GPU-1", "", false},  // both names blank
      {"GPU-1", "NVIDIA", "GPU-1", "nvidia", true},
      {"GPU-1", "RTX 4090", "GPU-1", "RTX 4080", false},
      {"GPU-1", "", "GPU-1", "RTX 4090", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpu_identity_matches(c.uuid_a, c.name_a, c.uuid_b, c.name_b), c.match)
        << c.uuid_a << "|" << c.name_a << "|" << c.uuid_b << "|" << c.name_b;
  }
}

TEST(GpuEvidence, Matches) {
  struct Case {
    bool flag;
    std::string wa, ua, wb, ub;
    bool match;
  };
  const std::vector<Case> cases = {
      {true, "w1", "GPU-1", "w1", "GPU-1", true},
      {false, "w1", "GPU-1", "w1", "GPU-1", false},
      {true, "w1", " GPU-1", "w1", "GPU-1", false},  // no trimming here
      {true, "w1", "GPU-1", "w2", "GPU-1", false},
      {true, "w1", "GPU-1", "w1", "GPU-2", false},
      {true, "", "GPU-1", "", "GPU-1", false},  // worker id B empty
      {true, "w1", "", "w1", "", false},        // GPU uuid B empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpu_evidence_matches(c.flag, c.wa, c.ua, c.wb, c.ub), c.match)
        << c.flag << "|" << c.wa << "|" << c.ua << "|" << c.wb << "|" << c.ub;
  }
}

}  // namespace
}  // namespace qfh
