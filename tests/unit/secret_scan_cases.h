#pragma once
// What the secret scan's tests share: random texts near the guard's edges, the tokens
// they are tried with, the two paths of the scan, and the split check by brute force.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/secret/scan.h"
#include "core/secret_guard.h"
#include "support/secret_scan.h"

namespace qfh::secret_scan_test {

using json = nlohmann::json;

inline const std::string kToken = "qfhw_test_v1_Zq7~s>cr?3t9W3m9a1b2c3d4e5f6g7h8i9j";

// Random texts built of pieces that sit near the guard's edges: stretches of the
// token as they stand, as base64 after a few bytes (either alphabet), percent-encoded
// or \u-escaped, the markers in mixed letter case, escapes and code points the
// rendering writes otherwise, and noise.
class Pieces {
 public:
  Pieces(std::string token, std::uint64_t seed) : token_(std::move(token)), rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }

  std::string stretch() {
    if (token_.empty()) return "x";
    // Around the run length mostly: a run is half the token, at least 12 characters.
    const std::size_t run = std::min(token_.size(), std::max<std::size_t>(12, (token_.size() + 1) / 2));
    std::size_t length = std::clamp<std::size_t>(run + below(7), 4, token_.size() + 3) - 3;
    if (one_in(4)) length = 1 + below(token_.size());
    const std::size_t start = below(token_.size() - length + 1);
    return token_.substr(start, length);
  }

  std::string mixed_case(std::string text) {
    for (char& c : text)
      if (c >= 'a' && c <= 'z' && one_in(2)) c = static_cast<char>(c - 'a' + 'A');
    return text;
  }

  std::string piece() {
    static const std::vector<std::string> kOdd = {
        "\"", "\\", "\\u", "\\u12", "%", "%4", "%41", "%e2%84%aa", "\\u212a", "\xE2\x84\xAA", "\xC4\xB0",
        "\b", "\x0b", "\x1b", "\x1a", "\n", "\t", "\r", "\x7f", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
        "\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x84", "\x80", " ", "0", "1", "u00", "token", "\"token",
        "earer ", "uthorization", "=", "+", "/", "-", "_"};
    static const std::vector<std::string> kMarkers = {"token", "\"token\"", "authorization", "bearer ",
                                                      std::string(worker_token_prefix())};
    switch (below(12)) {
      case 0:
      case 1:
      case 2: return stretch();
      case 3: {
        const std::string lead(below(3), static_cast<char>('a' + below(3)));
        std::string b64 = test::base64_of(lead + stretch(), one_in(2));
        return b64.substr(std::min(b64.size(), below(4)));
      }
      case 4: return test::percent_of(stretch(), one_in(2));
      case 5: return test::u_escaped_of(stretch());
      case 6: {
        std::string m = mixed_case(kMarkers[below(kMarkers.size())]);
        return one_in(2) ? m.substr(0, below(m.size() + 1)) : m;
      }
      case 7:
      case 8: return kOdd[below(kOdd.size())];
      default: {
        std::string noise;
        for (std::size_t i = below(8); i > 0; --i) noise.push_back(static_cast<char>(' ' + below(95)));
        return noise;
      }
    }
  }

  std::string text(std::size_t pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) out += piece();
    return out;
  }

 private:
  std::string token_;
  std::mt19937_64 rng_;
};

inline const std::vector<std::string>& tokens() {
  static const std::vector<std::string> list = {
      kToken,
      std::string(worker_token_prefix()) + "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
      "Zq7secretW3m9",
      "k",
      "ab",
      "tok%41",
      "a\"b\\cd\xC3\xA9",
      "abcdefghijk",
      "abcdefghijkl",
      "abcdefghijklmnopqrstuvwx",
      "abcdefghijklmnopqrstuvwxy",
      std::string(30, 'a'),
      "abababababababababababababababab",
  };
  return list;
}

// The scans with the processor's vector instructions (where it has them) and byte by
// byte: the same verdicts either way.
class SecretScanPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { allow_vector_scan(GetParam()); }
  void TearDown() override { allow_vector_scan(true); }
};

// The raw test of the split check: the last bytes of `a` and the first of `b` hold a run
// of the token across their join.
inline bool split_by_brute_force(std::string_view a, std::string_view b, const std::string& token) {
  const std::size_t run = std::min(token.size(), std::max<std::size_t>(12, (token.size() + 1) / 2));
  for (std::size_t start = 0; start + run <= token.size(); ++start)
    for (std::size_t left = 1; left < run; ++left)
      if (a.ends_with(std::string_view(token).substr(start, left)) &&
          b.starts_with(std::string_view(token).substr(start + left, run - left)))
        return true;
  return false;
}

inline bool any_pair_split(const std::vector<std::string_view>& texts, const std::string& token) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    for (std::size_t j = 0; j < texts.size(); ++j)
      if (i != j && split_by_brute_force(texts[i], texts[j], token)) return true;
  return false;
}
}  // namespace qfh::secret_scan_test
