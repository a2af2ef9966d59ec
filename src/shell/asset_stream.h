#pragma once
// The body of one embedded asset as a GInputStream that decodes as it is read:
// each read fills the caller's buffer straight from the Brotli stream, so no
// buffer of the whole file is made.

#include <gio/gio.h>

#include "context/ui_assets.h"

namespace qfh {

// A new stream, owned by the caller. Reads run on the calling thread, the
// asynchronous ones too (no worker thread per block). The read that reaches a
// damaged or truncated part fails with G_IO_ERROR_INVALID_DATA and the decoder's
// text; a read gives 0 bytes only after the whole stream was decoded.
GInputStream* asset_input_stream(BrotliReader reader);

}  // namespace qfh
