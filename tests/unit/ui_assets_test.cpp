// The embedded UI assets: the Brotli streams and their reader, content types, and
// the table the build embeds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "context/ui_assets.h"
#include "context/ui_encode.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Compresses a long repetitive text and decodes it whole, then checks that damaged input does not
// pass for the original. Since 7919 shares no factor with 1000, the numbers run through all 1000
// values before repeating, so the 20000 lines are one 1000-line cycle twenty times over, which
// makes the one-third size bound easy to meet.
TEST(UiAssets, BrotliRoundTripAndDamagedStreams) {
  std::string plain;
  for (int i = 0; i < 20000; ++i) plain += "line " + std::to_string(i * 7919 % 1000) + "\n";
  auto stream = brotli_encode(plain);
  ASSERT_TRUE(stream.has_value());
  EXPECT_LT(stream->size(), plain.size() / 3);
  auto back = brotli_decode(*stream);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, plain);

  EXPECT_FALSE(brotli_decode(stream->substr(0, stream->size() / 2)).has_value());
  EXPECT_FALSE(brotli_decode(*stream + "x").has_value());
  std::string damaged = *stream;
  damaged[damaged.size() / 2] ^= 0x5A;
  auto bad = brotli_decode(damaged);
  // Two outcomes count as detection here: an error, or a successful decode to different text.
  // Demanding an error alone would be too strict.
  EXPECT_TRUE(!bad.has_value() || *bad != plain);

  auto empty = brotli_encode("");
  ASSERT_TRUE(empty.has_value());
  // The fallback "x" keeps a failed decode from looking like the expected empty result.
  EXPECT_EQ(brotli_decode(*empty).value_or("x"), "");
}

// Everything a reader gives in blocks of `block` bytes, and the error that ended it.
struct Streamed {
  // Bytes delivered before a failure stay here, so a stream that breaks midway leaves both partial
  // output and an error.
  std::string bytes;
  // Empty when the reader reached its end normally.
  std::optional<std::string> error;
};

// Takes the reader by value and drains it, so callers pass a temporary or move theirs in. The
// block must be larger than zero: a zero-size read returns 0 without finishing, which the loop
// would take for the end.
Streamed stream_all(BrotliReader reader, std::size_t block) {
  Streamed out;
  std::string buffer(block, '\0');
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) {
      out.error = n.error();
      // Once failed, it stays failed with the same text.
      auto again = reader.read(buffer.data(), buffer.size());
      EXPECT_FALSE(again.has_value());
      // The guard keeps error() from being called on a result that holds a value, should the
      // expectation above have failed.
      if (!again) {
        EXPECT_EQ(again.error(), n.error());
      }
      EXPECT_FALSE(reader.finished());
      return out;
    }
    if (*n == 0) {
      EXPECT_TRUE(reader.finished());
      return out;
    }
    EXPECT_LE(*n, block);
    out.bytes.append(buffer.data(), *n);
  }
}

TEST(UiAssets, ReaderStreamsInAnyBlockSize) {
  std::string plain;
  // The largest product, 39999 * 7919 = 316752081, still fits in an int.
  for (int i = 0; i < 40000; ++i) plain += "row " + std::to_string(i * 7919 % 3001) + ";\n";
  auto stream = brotli_encode(plain);
  ASSERT_TRUE(stream.has_value());
  // The sizes run from a single byte to 1 MiB, which has room for the whole text: 40000 lines of
  // at most 10 bytes are 400000 bytes.
  for (std::size_t block : {1u, 7u, 8192u, 1u << 20}) {
    const Streamed got = stream_all(BrotliReader(*stream), block);
    EXPECT_FALSE(got.error) << block << ": " << got.error.value_or("");
    EXPECT_EQ(got.bytes, plain) << block;
  }
  // A read of nothing is not the end.
  BrotliReader reader(*stream);
  // The fallback of 1 makes a failed read differ from the expected count of 0.
  EXPECT_EQ(reader.read(nullptr, 0).value_or(1), 0u);
  EXPECT_FALSE(reader.finished());
  // The same reader is drained after its empty read, which shows that the read consumed nothing.
  EXPECT_EQ(stream_all(std::move(reader), 4096).bytes, plain);

  auto empty = brotli_encode("");
  ASSERT_TRUE(empty.has_value());
  const Streamed nothing = stream_all(BrotliReader(*empty), 8192);
  EXPECT_FALSE(nothing.error);
  EXPECT_EQ(nothing.bytes, "");
}

// A stream that is cut short or followed by other bytes ends in an error, never
// in the end-of-body that a complete stream gives.
TEST(UiAssets, ReaderFailsOnATruncatedOrExtendedStream) {
  std::string plain;
  // The LL suffix is needed because 29999 * 104729 = 3141765271 exceeds a 32-bit int. The modulus
  // 65521 is a prime above 30000, so no number repeats, unlike the cyclic texts of the other
  // tests.
  for (int i = 0; i < 30000; ++i) plain += "x" + std::to_string(i * 104729LL % 65521) + " ";
  auto stream = brotli_encode(plain);
  ASSERT_TRUE(stream.has_value());
  // With more than 100 bytes, the cuts and the damaged positions below fall at distinct places
  // inside the stream.
  ASSERT_GT(stream->size(), 100u);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing", "", "brotli stream truncated"},
      {"first byte", stream->substr(0, 1), "brotli stream truncated"},
      {"half", stream->substr(0, stream->size() / 2), "brotli stream truncated"},
      {"last byte cut", stream->substr(0, stream->size() - 1), "brotli stream truncated"},
      {"one byte more", *stream + "x", "brotli stream has trailing bytes"},
      {"a second stream after it", *stream + *stream, "brotli stream has trailing bytes"},
  };
  for (const auto& c : cases) {
    for (std::size_t block : {13u, 8192u}) {
      const Streamed got = stream_all(BrotliReader(c.bytes), block);
      // Must be an assertion, because the next line dereferences the error.
      ASSERT_TRUE(got.error.has_value()) << c.name << " read as complete";
      EXPECT_EQ(*got.error, c.error) << c.name;
      // The whole-buffer decoder has to reject the same inputs as the streaming reader.
      EXPECT_FALSE(brotli_decode(c.bytes).has_value()) << c.name;
    }
  }
  // Brotli carries no checksum: a changed byte gives an error or other bytes, never a crash.
  for (std::size_t at : {std::size_t{0}, std::size_t{3}, stream->size() / 3, stream->size() - 2}) {
    std::string damaged = *stream;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    const Streamed got = stream_all(BrotliReader(damaged), 8192);
    EXPECT_TRUE(got.error.has_value() || got.bytes != plain) << at;
    if (got.error) {
      EXPECT_TRUE(got.error->starts_with("brotli stream")) << *got.error;
    }
  }
}

TEST(UiAssets, ScriptHashSource) {
  // SHA-256("abc"), standard Base64.
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  const std::string script = "console.log(1)";
  const auto hash = script_hash_source(script);
  // The opening quote and "sha256-" take 8 characters, the Base64 of a 32-byte digest takes 44 and
  // the closing quote 1, giving 53.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_NE(script_hash_source("console.log(2)"), hash);
}

TEST(UiAssets, ContentTypesByExtension) {
  EXPECT_EQ(ui_content_type("/index.html"), "text/html");
  EXPECT_EQ(ui_content_type("/assets/index-EFqtjtcM.js"), "text/javascript");
  EXPECT_EQ(ui_content_type("/assets/index-CJcF2oz9.css"), "text/css");
  // An extension outside the three above gets the generic binary type.
  EXPECT_EQ(ui_content_type("/assets/x.json"), "application/octet-stream");
}

// Builds a table from a small folder holding one page, one script and one style sheet, then looks
// assets up through find, get and open. All three must agree on what counts as a missing key.
TEST(UiAssets, FolderTableUsesExactKeysAndDecodesPerRequest) {
  TempDir dist;
  fs::create_directories(dist / "assets");
  write_file(dist / "index.html", "<!doctype html><title>Quibb FrameHopper</title>");
  write_file(dist / "assets/app.js", "export const x = 1;\n");
  write_file(dist / "assets/app.css", ".app{color:red}");
  auto table = ui_asset_table_from_folder(dist.path());
  ASSERT_TRUE(table.has_value()) << table.error();
  ASSERT_EQ(table->assets().size(), 3u);
  EXPECT_EQ(table->get("/index.html").value_or(""), "<!doctype html><title>Quibb FrameHopper</title>");
  EXPECT_EQ(table->get("/assets/app.js").value_or(""), "export const x = 1;\n");
  EXPECT_EQ(table->get("/assets/app.css").value_or(""), ".app{color:red}");
  // Near misses of real keys: no leading slash, other case, a trailing space, a bare directory, a
  // trailing slash and the empty string. None is normalised into a match.
  for (const char* missing : {"index.html", "/INDEX.HTML", "/index.html ", "/assets/", "/assets/app.js/", ""}) {
    EXPECT_EQ(table->find(missing), nullptr) << missing;
    EXPECT_FALSE(table->get(missing).has_value()) << missing;
    EXPECT_FALSE(table->open(missing).has_value()) << missing;
  }
  auto opened = table->open("/assets/app.js");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(stream_all(std::move(*opened), 5).bytes, "export const x = 1;\n");
  EXPECT_EQ(table->script_hash().kind, "script");
  // The hash covers the decoded script text, not its compressed bytes.
  EXPECT_EQ(table->script_hash().value, script_hash_source("export const x = 1;\n"));
  // Two lookups give two equal, independent buffers.
  auto a = table->get("/assets/app.js");
  auto b = table->get("/assets/app.js");
  ASSERT_TRUE(a && b);
  // Both results are alive at this point, so different addresses mean separate storage.
  EXPECT_NE(a->data(), b->data());

  TempDir empty;
  EXPECT_FALSE(ui_asset_table_from_folder(empty.path()).has_value());
}

// The table the build embedded decodes byte for byte to the built UI files.
TEST(UiAssets, EmbeddedTableMatchesTheBuiltFiles) {
  const UiAssetTable table = embedded_ui_assets();
  // The built UI is looked for beside the test binary directory, under its parent.
  const fs::path dist = fs::path(QFH_TEST_BINARY_DIR).parent_path() / "ui" / "dist";
  if (table.assets().empty()) GTEST_SKIP() << "this build has no web UI target";
  ASSERT_EQ(table.assets().size(), 3u);
  // The order matters, since each key is compared with the asset at the same index.
  const char* keys[] = {"/assets/index-CJcF2oz9.css", "/index.html", "/assets/index-EFqtjtcM.js"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(table.assets()[i].key, keys[i]);
    // The leading slash is dropped because joining a path with an absolute one would discard dist.
    const std::string built = test::read_file(dist / std::string(keys[i]).substr(1));
    auto plain = table.get(keys[i]);
    ASSERT_TRUE(plain.has_value()) << keys[i];
    EXPECT_EQ(*plain, built) << keys[i];
    // As the window serves it: decoded in WebKit's 8 KiB reads.
    auto reader = table.open(keys[i]);
    ASSERT_TRUE(reader.has_value()) << keys[i];
    const Streamed served = stream_all(std::move(*reader), 8192);
    EXPECT_FALSE(served.error) << keys[i];
    EXPECT_EQ(served.bytes, built) << keys[i];
  }
  const std::string script = test::read_file(dist / "assets/index-EFqtjtcM.js");
  // Ties the embedded hash to the script as built, so a changed script with a stale hash fails
  // here.
  EXPECT_EQ(table.script_hash().value, script_hash_source(script));
  EXPECT_EQ(table.script_hash().value.size(), 53u);
}

}  // namespace
}  // namespace qfh
