#pragma once
// Everything about the desktop application that is fixed when the program is built.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.h"
#include "context/ui_assets.h"

namespace qfh {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string text() const;
};

// "major.minor.patch" of plain decimal numbers; nullopt for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

struct AppPackage {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct WindowSpec {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  bool center = false;
  // The shell's defaults, kept as they are.
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool drag_drop = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool incognito = false;
  bool devtools = false;
  bool secure_scheme = false;
};

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  std::optional<std::string> content_security_policy;
  std::vector<std::string> bundle_icons;
  std::string dev_url;
  std::string frontend_dist;
};

// 256 x 256, RGBA, rows from the top, every pixel opaque; static data.
struct DefaultWindowIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  AppPackage package;
  AppSettings settings;
  DefaultWindowIcon icon;
  UiAssetTable assets;
  const PermissionGrants* grants = nullptr;

  // The window of that label, or nullptr.
  const WindowSpec* window(std::string_view label) const;
};

inline constexpr std::string_view kProductName = "Quibb FrameHopper";
inline constexpr std::string_view kAppVersionText = "0.1.14";

AppContext generate_app_context(UiAssetTable assets);

DefaultWindowIcon default_window_icon();

}  // namespace qfh
