#pragma once
// Apply, repair and rollback: the chosen release slot checked again, the node
// taken out of service, the state recorded and the installer started detached.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "updater/manifest.h"
#include "updater/signature.h"

namespace qfh {

using json = nlohmann::json;

enum class UpdateActionMode { Apply = 0, Repair = 1, Rollback = 2 };

// "/S", "/UPDATE", "/R".
const std::vector<std::string>& installer_args();

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual Status launch_installer(const std::filesystem::path& installer, const std::vector<std::string>& args) = 0;
};

// The production launcher: "UPDATE_COMMAND_INJECTION" unless the arguments are
// exactly the three; "UPDATE_PACKAGE_MISSING" unless the path is a regular file
// (a link is not followed); then started detached and never awaited.
class DetachedInstallerLauncher : public InstallerLauncher {
 public:
  Status launch_installer(const std::filesystem::path& installer, const std::vector<std::string>& args) override;
};

// Copies folders and files; links are neither entered nor copied.
Status copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces the slot `to` by `from`: a rename, else a copy and the source removed.
Status replace_slot(const std::filesystem::path& from, const std::filesystem::path& to);

// "current" becomes "rollback" when it holds an installer; else nothing changes.
Status move_current_to_rollback(const std::filesystem::path& data_dir);

// The slot each mode installs from.
std::filesystem::path source_slot(const std::filesystem::path& data_dir, UpdateActionMode mode);

Result<json> apply_update(const std::filesystem::path& data_dir, UpdateActionMode mode, SignatureVerifier& verifier,
                          InstallerLauncher& launcher, const UpdateSettings& settings);

}  // namespace qfh
