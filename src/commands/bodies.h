#pragma once
// The blocking bodies that live in the command layer: resolve the data
// directory, call one operation, return its result unchanged.

#include "commands/app_handle.h"
#include "commands/dispatcher.h"

namespace qfh {

CommandResult remove_this_pc_blocking(AppHandleRef app);
CommandResult reconnect_pairing_blocking(AppHandleRef app);
CommandResult connect_gpu_blocking(AppHandleRef app);
CommandResult update_check_blocking(AppHandleRef app);
CommandResult update_download_blocking(AppHandleRef app);

// The benchmark body on the calling pool thread; a throw becomes its text.
CommandResult run_bench_blocking(AppHandleRef app);

}  // namespace qfh
