#include <gtest/gtest.h>

#include "context/ui_assets.h"
#include "context/ui_encode.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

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
  EXPECT_TRUE(!bad.has_value() || *bad != plain);

  auto empty = brotli_encode("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(brotli_decode(*empty).value_or("x"), "");
}

TEST(UiAssets, ScriptHashSource) {
  // SHA-256("abc"), standard Base64.
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  const std::string script = "console.log(1)";
  const auto hash = script_hash_source(script);
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_NE(script_hash_source("console.log(2)"), hash);
}

TEST(UiAssets, ContentTypesByExtension) {
  EXPECT_EQ(ui_content_type("/index.html"), "text/html");
  EXPECT_EQ(ui_content_type("/assets/index-EFqtjtcM.js"), "text/javascript");
  EXPECT_EQ(ui_content_type("/assets/index-CJcF2oz9.css"), "text/css");
  EXPECT_EQ(ui_content_type("/assets/x.json"), "application/octet-stream");
}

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
  for (const char* missing : {"index.html", "/INDEX.HTML", "/index.html ", "/assets/", "/assets/app.js/", ""}) {
    EXPECT_EQ(table->find(missing), nullptr) << missing;
    EXPECT_FALSE(table->get(missing).has_value()) << missing;
  }
  EXPECT_EQ(table->script_hash().kind, "script");
  EXPECT_EQ(table->script_hash().value, script_hash_source("export const x = 1;\n"));
  // Two lookups give two equal, independent buffers.
  auto a = table->get("/assets/app.js");
  auto b = table->get("/assets/app.js");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->data(), b->data());

  TempDir empty;
  EXPECT_FALSE(ui_asset_table_from_folder(empty.path()).has_value());
}

// The table the build embedded decodes byte for byte to the built UI files.
TEST(UiAssets, EmbeddedTableMatchesTheBuiltFiles) {
  const UiAssetTable table = embedded_ui_assets();
  const fs::path dist = fs::path(QFH_TEST_BINARY_DIR).parent_path() / "ui" / "dist";
  if (table.assets().empty()) GTEST_SKIP() << "this build has no web UI target";
  ASSERT_EQ(table.assets().size(), 3u);
  const char* keys[] = {"/assets/index-CJcF2oz9.css", "/index.html", "/assets/index-EFqtjtcM.js"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(table.assets()[i].key, keys[i]);
    auto plain = table.get(keys[i]);
    ASSERT_TRUE(plain.has_value()) << keys[i];
    EXPECT_EQ(*plain, test::read_file(dist / std::string(keys[i]).substr(1))) << keys[i];
  }
  const std::string script = test::read_file(dist / "assets/index-EFqtjtcM.js");
  EXPECT_EQ(table.script_hash().value, script_hash_source(script));
  EXPECT_EQ(table.script_hash().value.size(), 53u);
}

}  // namespace
}  // namespace qfh
