// The secret guard's single-pass scans against the former guard (every form rebuilt
// and searched in turn, the marker test on a rendered copy) on random and adversarial
// texts: the same verdicts, the same masked spans; a long token among its near-misses;
// the joined check against a joined copy; the redaction of a reply.
#include "core/secret/scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/secret_guard.h"
#include "secret_guard_reference.h"
#include "secret_scan_cases.h"
#include "support/secret_scan.h"

namespace qfh::secret_scan_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Paths, SecretScanPaths, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "vector" : "bytewise"; });

TEST_P(SecretScanPaths, VerdictsAsTheFormerGuard) {
  std::uint64_t seed = 40;
  for (const std::string& token : tokens()) {
    Pieces pieces(token, ++seed);
    const TokenForms forms(token);
    for (int i = 0; i < 1580; ++i) {
      // Short texts, and some long enough for the blocks of the vector scan.
      const std::string text = pieces.text(i < 1500 ? pieces.below(10) : 20 + pieces.below(100));
      const bool former = secret_guard_reference::text_carries_secret(text, token);
      ASSERT_EQ(text_carries(text, forms, secret_markers()), former)
          << "token " << json::binary({token.begin(), token.end()}).dump() << ", text "
          << json::binary({text.begin(), text.end()}).dump();
      EXPECT_EQ(text_carries_secret(text, token), former);
      const std::size_t head = pieces.below(text.size() + 2);
      EXPECT_EQ(mask_secret_head(text, token, head), secret_guard_reference::mask_secret_head(text, token, head))
          << "token " << token << ", text " << json::binary({text.begin(), text.end()}).dump();
    }
  }
}

TEST_P(SecretScanPaths, LongTextsAsTheFormerGuard) {
  // Forms across the chunks, in long stretches of escapes (decoded in parts), and alone
  // in a long text; the former guard is slow on these, so a few of each.
  const std::string random = kToken.substr(worker_token_prefix().size());
  Pieces pieces(kToken, 7);
  std::vector<std::string> texts;
  for (std::size_t at : {std::size_t{65536 - 20}, std::size_t{65536 - 3}, std::size_t{131072 + 5}}) {
    std::string text(at, 'w');
    text += random.substr(0, 26);
    text += std::string(1000, ' ');
    texts.push_back(text);
    text.resize(at);
    text += test::base64_of("xy" + random);
    texts.push_back(text);
  }
  std::string encoded;
  while (encoded.size() < 400'000) encoded += test::percent_of(pieces.text(3));
  texts.push_back(encoded);
  texts.push_back(encoded + test::percent_of(random));
  std::string around = encoded.substr(0, 300'000);
  around += test::u_escaped_of(random.substr(0, 13)) + random.substr(13);
  texts.push_back(around);
  std::string noise;
  while (noise.size() < 200'000) noise += pieces.text(5);
  texts.push_back(noise);
  for (const std::string& text : texts) {
    EXPECT_EQ(text_carries_secret(text, kToken), secret_guard_reference::text_carries_secret(text, kToken))
        << text.size();
    EXPECT_EQ(mask_secret_head(text, kToken, 16000), secret_guard_reference::mask_secret_head(text, kToken, 16000));
  }
  // A 4 KiB token: its runs are 2048 characters.
  std::mt19937_64 rng(3);
  std::string big;
  for (int i = 0; i < 4096; ++i) big.push_back(static_cast<char>('0' + rng() % 75));
  for (const std::string& text : {big.substr(100, 2048), big.substr(100, 2047), "x" + test::base64_of(big.substr(7, 2100)),
                                  test::percent_of(big.substr(1000, 2100))})
    EXPECT_EQ(text_carries_secret(text, big), secret_guard_reference::text_carries_secret(text, big)) << text.size();
}

TEST_P(SecretScanPaths, LongTokenFoundWhereverItsWindowsFall) {
  // A 4 KiB token among its near-misses (stretches one character short of a run, a
  // space after each): a run, two runs close together, the whole token or a run's
  // base64, put around the samples, the blocks and the chunks of the scan, are found
  // and masked; the same place holding a near-miss is not.
  std::mt19937_64 rng(46);
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::string token(worker_token_prefix());
  while (token.size() < 4096) token.push_back(kAlphabet[rng() % 64]);
  const std::size_t run = 2048;
  std::string filler;
  while (filler.size() < 70'000) {
    filler.append(token, rng() % (token.size() - run + 2), run - 1);
    filler.push_back(' ');
  }
  const TokenForms forms(token);
  ASSERT_FALSE(text_carries(filler, forms, secret_markers()));
  const std::string mark(kSecretMark);
  struct Case {
    const char* what;
    std::string form, masked;  // masked: what stands in the form's place ("": not checked)
  };
  const std::string one = token.substr(1001, run), other = token.substr(30, run);
  const std::vector<Case> cases = {
      {"a run", one, mark},
      {"two runs a near-miss apart", one + " " + token.substr(500, 300) + " " + other,
       mark + " " + token.substr(500, 300) + " " + mark},
      {"the whole token", token, mark},
      {"a run as base64", test::base64_of("x" + token.substr(7, run + 2), true), ""},
  };
  for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2044}, std::size_t{2045},
                               std::size_t{16384 - run}, std::size_t{16384 - 1000}, std::size_t{16383},
                               std::size_t{16384}, std::size_t{16385}, std::size_t{32768 + 15}, std::size_t{60'000},
                               filler.size()}) {
    const std::string before = filler.substr(0, at) + " ", after = " " + filler.substr(at);
    for (const Case& c : cases) {
      const std::string text = before + c.form + after;
      EXPECT_TRUE(text_carries(text, forms, secret_markers())) << c.what << " at " << at;
      const std::string masked = mask_secret_head(text, token, text.size());
      // Compared whole, named by the case (the texts are too long to print).
      if (!c.masked.empty()) {
        EXPECT_TRUE(masked == before + c.masked + after) << c.what << " at " << at;
      }
      EXPECT_FALSE(text_carries(masked, forms, secret_markers())) << c.what << " at " << at;
    }
    const std::string near_miss = before + one.substr(0, run - 1) + after;
    EXPECT_FALSE(text_carries(near_miss, forms, secret_markers())) << "a near-miss at " << at;
    EXPECT_TRUE(mask_secret_head(near_miss, token, near_miss.size()) == near_miss) << "a near-miss at " << at;
  }
}

TEST_P(SecretScanPaths, JoinedTextsAsTheirJoinedCopy) {
  Pieces pieces(kToken, 5);
  const TokenForms forms(kToken);
  const std::string random = kToken.substr(worker_token_prefix().size());
  std::size_t carried = 0;
  for (int i = 0; i < 1500; ++i) {
    std::vector<std::string> owned;
    for (std::size_t k = 1 + pieces.below(5); k > 0; --k) {
      std::string text = pieces.text(1 + pieces.below(4));
      if (pieces.one_in(3)) {
        // A long text: its ends near the joins, something odd right at the cut places.
        std::string middle;
        while (middle.size() < 300 + pieces.below(3000)) middle += pieces.one_in(4) ? pieces.piece() : "mid ";
        text = pieces.text(2) + middle + pieces.text(2);
      }
      if (!text_carries(text, forms, secret_markers())) owned.push_back(text);
    }
    // A stretch of the token (or of a form) cut across a join.
    if (owned.size() >= 2 && !pieces.one_in(3)) {
      const std::size_t k = pieces.below(owned.size() - 1);
      const std::string cut = pieces.one_in(2) ? pieces.stretch() : pieces.piece();
      const std::size_t at = pieces.below(cut.size() + 1);
      const std::string a = owned[k] + cut.substr(0, at), b = cut.substr(at) + owned[k + 1];
      if (!text_carries(a, forms, secret_markers()) && !text_carries(b, forms, secret_markers())) {
        owned[k] = a;
        owned[k + 1] = b;
      }
    }
    std::string joined;
    for (const auto& text : owned) joined += text;
    const std::vector<std::string_view> texts(owned.begin(), owned.end());
    const bool expected = text_carries(joined, forms, secret_markers());
    carried += expected;
    ASSERT_EQ(joined_texts_carry(texts, forms, secret_markers()), expected) << json::binary(
        {joined.begin(), joined.end()}).dump();
  }
  EXPECT_GT(carried, 40u);
  // Past the mebibyte at which the short texts are read in parts, escapes across the
  // joins, and the token split at the first part's end.
  std::vector<std::string> owned;
  std::size_t total = 0, at_part_end = 0;
  while (owned.size() < 60'000) {
    owned.push_back("0 part " + std::to_string(owned.size()) + " of the list %2");
    total += owned.back().size();
    if (at_part_end == 0 && total >= 1024 * 1024) at_part_end = owned.size() - 1;
  }
  for (const std::size_t at : {std::size_t{30'000}, at_part_end}) {
    std::vector<std::string> split = owned;
    split[at] += random.substr(0, 12);
    split[at + 1] = random.substr(12, 14) + split[at + 1];
    for (const bool whole : {true, false}) {
      if (!whole) split[at + 1] = owned[at + 1];
      std::string joined;
      for (const auto& text : split) joined += text;
      const std::vector<std::string_view> texts(split.begin(), split.end());
      EXPECT_EQ(text_carries(joined, forms, secret_markers()), whole) << at;
      EXPECT_EQ(joined_texts_carry(texts, forms, secret_markers()), whole) << at;
    }
  }
}

TEST(SecretScan, RedactionAsTheFormerGuardOrASplit) {
  Pieces pieces(kToken, 21);
  std::size_t split_only = 0;
  for (int i = 0; i < 1500; ++i) {
    json value = json::object();
    for (std::size_t k = 1 + pieces.below(5); k > 0; --k) {
      json member = pieces.one_in(3) ? json(static_cast<int>(k)) : json(pieces.text(1 + pieces.below(2)));
      if (pieces.one_in(4)) member = json::array({member, pieces.stretch()});
      value[pieces.one_in(3) ? pieces.stretch() : pieces.text(1)] = member;
    }
    const json old = secret_guard_reference::redact_secret_texts(value, kToken);
    const json now = redact_secret_texts(value, kToken);
    if (now == old) continue;
    // Only where two of the kept texts hold a run across their join.
    const json kept = secret_guard_reference::detail::redact_each_text(value, kToken);
    ASSERT_EQ(kept, old) << value.dump(-1, ' ', false, json::error_handler_t::replace);
    std::vector<std::string> owned;
    const std::function<void(const json&)> gather = [&](const json& v) {
      if (v.is_string()) owned.push_back(v.get<std::string>());
      if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it) {
          owned.push_back(it.key());
          gather(it.value());
        }
      if (v.is_array())
        for (const json& e : v) gather(e);
    };
    gather(kept);
    const std::vector<std::string_view> texts(owned.begin(), owned.end());
    ASSERT_TRUE(any_pair_split(texts, kToken)) << value.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(now, json::object());
    ++split_only;
  }
  EXPECT_GT(split_only, 20u);
}

}  // namespace
}  // namespace qfh::secret_scan_test
