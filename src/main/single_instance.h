#pragma once
// One desktop node per user: the per-user lock, then the loopback handshake.

#include <cstdint>
#include <string_view>

#include "commands/app_handle.h"

namespace qfh {

inline constexpr std::string_view SINGLE_INSTANCE_ADDR = "127.0.0.1:39291";
inline constexpr std::uint16_t kSingleInstancePort = 39291;

// Connects to the running instance (at most 2 s) and sends "show\n". True when
// the connection was made, whatever the send gave.
bool signal_running_instance();

// Listener thread body: binds 127.0.0.1:39291 (backlog 128) and, for every
// accept or accept error, shows and focuses the window. Returns only when the
// bind fails.
void single_instance_listener(AppHandleRef app);

enum class DesktopStart { RunDesktop, ExitSignalled };

// The desktop path's first step: with the per-user lock held here the node
// starts without a probe; held by another process of this user, that one is
// signalled and this one ends; when the lock cannot be opened, the probe
// decides.
DesktopStart claim_single_instance();

}  // namespace qfh
