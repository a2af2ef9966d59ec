/*
 * Builds the fixed description of the application: its settings, its one window, package data,
 * permission grants and a window icon drawn by code. generate_app_context fills the structure and
 * takes over the asset table. The version text is parsed into numbers, and the icon pixels are
 * computed at compile time.
 */
#include "context/app_context.h"

#include <array>
#include <charconv>

#include "core/state_files.h"

namespace qfh {

namespace {

constexpr std::uint32_t kIconSide = 256;

// A white "Q" on a black square.
constexpr bool icon_ink(int x, int y) {
  const int dx = x - 128;
  const int dy = y - 120;
  const int d2 = dx * dx + dy * dy;
  // Squared distances avoid a root, which constexpr code could not portably take. At (128, 40) the
  // distance is 80, and 6400 lies between 3844 and 7744, so the pixel is white.
  const bool ring = d2 >= 62 * 62 && d2 <= 88 * 88;
  // The tail: a band along the diagonal below and right of the ring's centre.
  const int along = x - y;
  const bool tail = x >= 150 && x <= 214 && y >= 150 && y <= 222 && along >= -14 && along <= 14;
  return ring || tail;
}

constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> make_icon() {
  std::array<std::uint8_t, kIconSide * kIconSide * 4> rgba{};
  for (std::uint32_t y = 0; y < kIconSide; ++y) {
    for (std::uint32_t x = 0; x < kIconSide; ++x) {
      // Four bytes per pixel, row by row: pixel (1, 1) starts at (256 + 1) * 4 = 1028.
      const std::size_t at = (static_cast<std::size_t>(y) * kIconSide + x) * 4;
      const std::uint8_t v = icon_ink(static_cast<int>(x), static_cast<int>(y)) ? 0xFF : 0x00;
      rgba[at] = v;
      rgba[at + 1] = v;
      rgba[at + 2] = v;
      rgba[at + 3] = 0xFF;
    }
  }
  return rgba;
}

// Static storage is what lets default_window_icon hand out a span without an owner.
constexpr auto kIconRgba = make_icon();

}  // namespace

std::string SemVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    // A leading zero is refused unless the part is just "0": "0.1.14" passes, "01.2.3" doesn't.
    if (at == end || (*at == '0' && at + 1 != end && at[1] != '.')) return std::nullopt;
    auto [next, ec] = std::from_chars(at, end, *parts[i]);
    // A sign, a missing digit or a number beyond 64 bits ends here.
    if (ec != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  // Leftover text such as "-beta" makes the whole version invalid.
  if (at != end) return std::nullopt;
  return version;
}

DefaultWindowIcon default_window_icon() { return {std::span<const std::uint8_t>(kIconRgba), kIconSide, kIconSide}; }

const WindowSpec* AppContext::window(std::string_view label) const {
  for (const auto& spec : settings.windows) {
    // The pointer leads into this context's own window list, so changing that list can invalidate
    // it.
    if (spec.label == label) return &spec;
  }
  return nullptr;
}

AppContext generate_app_context(UiAssetTable assets) {
  AppContext context;
  context.settings.product_name = std::string(kProductName);
  context.settings.version = std::string(kAppVersionText);
  context.settings.identifier = std::string(kAppIdentifier);

  WindowSpec window;
  // Label and URL keep their defaults; the label "main" must match the window named in
  // main_window_grants.
  window.title = std::string(kProductName);
  window.size = {460, 640};
  window.min_size = LogicalSize{420, 360};
  window.center = true;
  context.settings.windows.push_back(std::move(window));

  context.settings.dev_url = "http://127.0.0.1:1420";
  context.settings.frontend_dist = "../dist";
  context.settings.bundle_icons = {"icons/icon.ico"};

  context.assets = std::move(assets);

  context.package.name = std::string(kProductName);
  // "0.1.14" becomes 0, 1 and 14. A constant that failed to parse would silently give 0.0.0.
  context.package.version = parse_semver(kAppVersionText).value_or(SemVer{});
  context.package.authors = "Quibb";
  context.package.description = "Quibb FrameHopper Desktop";
  context.package.package_name = "quibb-framehopper";

  context.grants = &main_window_grants();
  context.icon = default_window_icon();
  return context;
}

}  // namespace qfh
