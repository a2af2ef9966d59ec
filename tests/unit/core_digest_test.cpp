// SHA-256 digests of bytes, of streamed pieces, of files and of JSON values.
#include "base/digest.h"

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "support/test_env.h"

namespace qfh {
namespace {

// SHA-256 of zero bytes, expected below for an empty text, an empty file, a stream given no data
// and a JSON value that cannot be rendered.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), kEmptyDigest);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes leave no room for the padding and length in one 64-byte block, so a second block is
  // needed.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding falls in a block of its own.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FileDigestMatchesTheBytesAcrossBufferBoundaries) {
  test::TempDir dir;
  test::write_file(dir / "empty", "");
  EXPECT_EQ(sha256_file_hex(dir / "empty"), kEmptyDigest);
  for (std::size_t size : {std::size_t{262144}, std::size_t{262145}, std::size_t{3 * 262144 - 7}}) {
    std::string bytes(size, '\0');
    // The i / 7 term makes the pattern repeat every 896 bytes, which does not divide 262144, so a
    // 256 KiB buffer hashed twice or out of order would change the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    test::write_file(dir / "data", bytes);
    EXPECT_EQ(sha256_file_hex(dir / "data"), sha256_hex(bytes)) << size;
  }
}

TEST(Sha256, StreamOfPiecesGivesTheDigestOfTheWhole) {
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 37 + i / 5) & 0xFF);
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65536}, bytes.size()}) {
    Sha256Stream digest;
    // substr cuts the last piece short: pieces of 63 leave 38 bytes at the end, pieces of 65536
    // leave 3392.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      digest.update(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(digest.finish_hex(), sha256_hex(bytes)) << piece;
  }
  Sha256Stream nothing;
  EXPECT_EQ(nothing.finish_hex(), kEmptyDigest);
  // The move carries the finished state along, so a second finish gives an empty text, not the
  // digest of no bytes.
  Sha256Stream moved = std::move(nothing);
  EXPECT_EQ(moved.finish_hex(), "");  // already finished
}

TEST(Sha256, FileErrorsAreOsMessages) {
  test::TempDir dir;
  const auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  // Linux lets a directory be opened for reading and fails the read itself with EISDIR.
  const auto folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(JsonDigest, CompactSortedTextWhateverTheBuildOrder) {
  json a = json::object();
  a["b"] = json::array({1, "x"});
  a["a"] = {{"d", 2}, {"c", 1}};
  json b = json::object();
  b["a"] = {{"c", 1}, {"d", 2}};
  b["b"] = json::array({1, "x"});
  const std::string text = R"({"a":{"c":1,"d":2},"b":[1,"x"]})";
  EXPECT_EQ(compact_json_text(a), text);
  EXPECT_EQ(json_sha256_hex(a), sha256_hex(text));
  EXPECT_EQ(json_sha256_hex(a), json_sha256_hex(b));
  EXPECT_EQ(compact_json_text(json("\xC3\xA9/\n")), "\"\xC3\xA9/\\n\"");  // only required escapes
}

TEST(JsonDigest, UnrenderableValueHashesAsEmptyText) {
  // The byte 0xFF cannot occur in UTF-8. The digest alone does not tell this value from an empty
  // text; the nullopt from compact_json_text does.
  const json bad = {{"k", std::string("\xFF")}};
  EXPECT_EQ(compact_json_text(bad), std::nullopt);
  EXPECT_EQ(json_sha256_hex(bad), kEmptyDigest);
}

}  // namespace
}  // namespace qfh
