#pragma once
// The blocking bodies that live in the command layer: resolve the data
// directory, call one operation, return its result unchanged.

#include "commands/app_handle.h"
#include "commands/dispatcher.h"

namespace qfh {

CommandResult remove_this_pc_blocking(AppHandleRef app);
CommandResult reconnect_pairing_blocking(AppHandleRef app);
CommandResult connect_gpu_blocking(AppHandleRef app);

}  // namespace qfh
