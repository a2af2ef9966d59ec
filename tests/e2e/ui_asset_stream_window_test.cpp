// The window's asset body stream (the GInputStream WebKit reads a content
// request from), read the way WebKit reads it: asynchronously, 8 KiB at a time,
// from a main context. No window needed; it lives with the window tests because
// only they link the shell.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <string>

#include "context/ui_assets.h"
#include "context/ui_encode.h"
#include "shell/asset_stream.h"
#include "support/process_state.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

struct Body {
  std::string bytes;
  bool ended = false;  // a read gave 0 bytes: the body is complete
  int error_code = -1;
  std::string error;
};

struct AsyncRead {
  GMainLoop* loop;
  Body body;
  char block[8192];
};

void on_block(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<AsyncRead*>(data);
  GInputStream* stream = G_INPUT_STREAM(source);
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(stream, result, &error);
  if (n < 0) {
    read->body.error_code = error->code;
    read->body.error = error->message;
    g_error_free(error);
    g_main_loop_quit(read->loop);
    return;
  }
  if (n == 0) {
    read->body.ended = true;
    g_main_loop_quit(read->loop);
    return;
  }
  read->body.bytes.append(read->block, static_cast<std::size_t>(n));
  g_input_stream_read_async(stream, read->block, sizeof(read->block), G_PRIORITY_DEFAULT, nullptr, on_block, read);
}

// Reads the stream to its end or its first error, then releases it.
Body read_async(GInputStream* stream) {
  // GIO's first asynchronous read makes GLib's process-wide contexts, each with an eventfd.
  test::keep_open_on_purpose("anon_inode:[eventfd]");
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  AsyncRead read{g_main_loop_new(context, FALSE), {}, {}};
  g_input_stream_read_async(stream, read.block, sizeof(read.block), G_PRIORITY_DEFAULT, nullptr, on_block, &read);
  g_main_loop_run(read.loop);
  g_main_loop_unref(read.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(stream);
  return read.body;
}

TEST(UiAssetStream, BuiltFilesStreamByteForByte) {
  const UiAssetTable table = embedded_ui_assets();
  if (table.assets().empty()) GTEST_SKIP() << "this build has no web UI target";
  const fs::path dist = fs::path(QFH_TEST_BINARY_DIR).parent_path() / "ui" / "dist";
  for (const auto& asset : table.assets()) {
    auto reader = table.open(asset.key);
    ASSERT_TRUE(reader.has_value()) << asset.key;
    const Body body = read_async(asset_input_stream(std::move(*reader)));
    EXPECT_TRUE(body.ended) << asset.key << ": " << body.error;
    EXPECT_EQ(body.bytes, test::read_file(dist / asset.key.substr(1))) << asset.key;
  }
}

TEST(UiAssetStream, ADamagedStreamFailsTheReadInsteadOfEndingTheBody) {
  std::string plain;
  for (int i = 0; i < 50000; ++i) plain += "let v" + std::to_string(i % 977) + " = " + std::to_string(i) + ";\n";
  auto stream = brotli_encode(plain);
  ASSERT_TRUE(stream.has_value());

  const Body whole = read_async(asset_input_stream(BrotliReader(*stream)));
  EXPECT_TRUE(whole.ended) << whole.error;
  EXPECT_EQ(whole.bytes, plain);

  struct Case {
    std::string bytes;
    std::string error;
  };
  for (const auto& c : {Case{stream->substr(0, stream->size() / 2), "brotli stream truncated"},
                        Case{stream->substr(0, stream->size() - 1), "brotli stream truncated"},
                        Case{*stream + "!", "brotli stream has trailing bytes"}}) {
    const Body body = read_async(asset_input_stream(BrotliReader(c.bytes)));
    EXPECT_FALSE(body.ended) << c.error;
    EXPECT_EQ(body.error_code, G_IO_ERROR_INVALID_DATA) << c.error;
    EXPECT_EQ(body.error, c.error);
    EXPECT_LE(body.bytes.size(), plain.size());
  }

  // Blocking reads give the same; a closed stream reads no more.
  const std::string cut = stream->substr(0, stream->size() - 1);  // outlives the stream
  GInputStream* blocking = asset_input_stream(BrotliReader(cut));
  char block[8192];
  std::size_t total = 0;
  GError* error = nullptr;
  gssize n = 0;
  while ((n = g_input_stream_read(blocking, block, sizeof(block), nullptr, &error)) > 0) total += n;
  EXPECT_EQ(n, -1);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "brotli stream truncated");
  g_clear_error(&error);
  EXPECT_LT(total, plain.size());
  EXPECT_TRUE(g_input_stream_close(blocking, nullptr, nullptr));
  EXPECT_EQ(g_input_stream_read(blocking, block, sizeof(block), nullptr, &error), -1);
  EXPECT_NE(error, nullptr);
  g_clear_error(&error);
  g_object_unref(blocking);
}

}  // namespace
}  // namespace qfh
