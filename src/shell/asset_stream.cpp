/*
 * Serves Brotli-compressed data as a GIO input stream, decoding only as much as each read asks
 * for. asset_input_stream creates the object and hands it a heap copy of the decoder, and
 * class_init points GIO's read, asynchronous read and close at the functions here. They share the
 * one reader pointer: null means closed, so reads fail from then on.
 */
#include "shell/asset_stream.h"


// The parent instance has to stay the first member, because the casts between GInputStream and
// this type rely on both starting at the same address.
struct QfhAssetStream {
  GInputStream parent;
  qfh::BrotliReader* reader;
};

struct QfhAssetStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QfhAssetStream, qfh_asset_stream, G_TYPE_INPUT_STREAM)

namespace {

QfhAssetStream* self(GInputStream* stream) { return reinterpret_cast<QfhAssetStream*>(stream); }

gssize asset_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  qfh::BrotliReader* reader = self(stream)->reader;
  if (!reader) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "stream is closed");
    return -1;
  }
  // GIO hands at most G_MAXSSIZE bytes, so the count fits the return type.
  auto n = reader->read(static_cast<char*>(buffer), count);
  if (!n) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, n.error().c_str());
    return -1;
  }
  return static_cast<gssize>(*n);
}

// Decoding a block is quick, so an asynchronous read is done at once on the
// caller's thread; its callback runs from the caller's main context.
void asset_read_async(GInputStream* stream, void* buffer, gsize count, int io_priority, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(asset_read_async));
  g_task_set_priority(task, io_priority);
  GError* error = nullptr;
  // Calls the read function directly: g_input_stream_read would refuse with G_IO_ERROR_PENDING,
  // since GIO marks the stream busy during an asynchronous read.
  const gssize n = asset_read(stream, buffer, count, cancellable, &error);
  if (n < 0) {
    // The task takes over the error, so it is not freed here.
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, n);
  }
  g_object_unref(task);
}

gssize asset_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean asset_close(GInputStream* stream, GCancellable*, GError**) {
  delete self(stream)->reader;
  // Cleared so that a later read reports a closed stream and the delete in asset_finalize does
  // nothing.
  self(stream)->reader = nullptr;
  return TRUE;
}

void asset_finalize(GObject* object) {
  // Covers a stream dropped without a close.
  delete reinterpret_cast<QfhAssetStream*>(object)->reader;
  G_OBJECT_CLASS(qfh_asset_stream_parent_class)->finalize(object);
}

}  // namespace

static void qfh_asset_stream_class_init(QfhAssetStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = asset_finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = asset_read;
  input->read_async = asset_read_async;
  input->read_finish = asset_read_finish;
  input->close_fn = asset_close;
}

static void qfh_asset_stream_init(QfhAssetStream* stream) { stream->reader = nullptr; }

namespace qfh {

GInputStream* asset_input_stream(BrotliReader reader) {
  auto* stream = static_cast<QfhAssetStream*>(g_object_new(qfh_asset_stream_get_type(), nullptr));
  stream->reader = new BrotliReader(std::move(reader));
  return G_INPUT_STREAM(stream);
}

}  // namespace qfh
