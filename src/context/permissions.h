#pragma once
// The built-in shell commands window "main" may call. The program's own
// commands need no grant.

#include <span>
#include <string_view>

#include "base/result.h"

namespace qfh {

// One grant: window label pattern (a plain text) and local content only.
struct CommandGrant {
  std::string_view window_pattern;
  bool local_only;
};

struct PermissionGrants {
  // "plugin:<module>|<command>", in key order; each has the one grant for "main".
  std::span<const std::string_view> allowed_keys;
  CommandGrant grant;

  bool allows(std::string_view key, std::string_view window_label, bool local_content) const;
};

// The grants of window "main" (93 keys).
const PermissionGrants& main_window_grants();

// A "plugin:" call: passes only when a grant matches; otherwise
// "Command <name> not allowed by ACL".
Status check_plugin_command(const PermissionGrants& grants, std::string_view name, std::string_view window_label,
                            bool local_content);

}  // namespace qfh
