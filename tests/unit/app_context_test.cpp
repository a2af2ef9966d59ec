// The app context's fixed settings, window and icon, its version parsing, and the
// permission table the window's origin is checked against.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "context/app_context.h"
#include "context/permissions.h"

namespace qfh {
namespace {

TEST(AppContext, FixedPackageSettingsAndWindow) {
  // The checks below read the package, settings, windows and grants, so an empty asset table will
  // do.
  const AppContext context = generate_app_context(UiAssetTable());
  EXPECT_EQ(context.package.name, "Quibb FrameHopper");
  EXPECT_EQ(context.package.version.major, 0u);
  EXPECT_EQ(context.package.version.minor, 1u);
  EXPECT_EQ(context.package.version.patch, 14u);
  EXPECT_EQ(context.package.authors, "Quibb");
  EXPECT_EQ(context.package.description, "Quibb FrameHopper Desktop");
  EXPECT_EQ(context.package.package_name, "quibb-framehopper");
  EXPECT_EQ(context.settings.identifier, "com.quibb.framehopper");
  EXPECT_EQ(context.settings.version, "0.1.14");
  EXPECT_FALSE(context.settings.content_security_policy.has_value());
  EXPECT_EQ(context.settings.bundle_icons, std::vector<std::string>{"icons/icon.ico"});

  ASSERT_EQ(context.settings.windows.size(), 1u);
  const WindowSpec* main = context.window("main");
  ASSERT_NE(main, nullptr);
  // The lookup is by exact letter case: "main" finds the window and "Main" gives null.
  EXPECT_EQ(context.window("Main"), nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Quibb FrameHopper");
  EXPECT_EQ(main->size.width, 460);
  EXPECT_EQ(main->size.height, 640);
  // The assertion stops the test here, since the next two lines dereference the optional.
  ASSERT_TRUE(main->min_size.has_value());
  EXPECT_EQ(main->min_size->width, 420);
  EXPECT_EQ(main->min_size->height, 360);
  EXPECT_TRUE(main->center);
  EXPECT_TRUE(main->visible && main->resizable && main->closable && main->decorations && main->drag_drop);
  EXPECT_FALSE(main->fullscreen || main->incognito || main->devtools || main->secure_scheme);
  // This compares addresses: the context has to point at the one shared grants table, not at a
  // copy with equal contents.
  EXPECT_EQ(context.grants, &main_window_grants());
}

TEST(AppContext, IconIsAnOpaqueWhiteLetterOnBlack) {
  const DefaultWindowIcon icon = default_window_icon();
  ASSERT_EQ(icon.width, 256u);
  ASSERT_EQ(icon.height, 256u);
  // 256 x 256 pixels of four bytes make 262,144. The loop steps by four and reads up to i + 3, so
  // this size also keeps its reads in range.
  ASSERT_EQ(icon.rgba.size(), 262144u);
  std::size_t white = 0;
  std::size_t black = 0;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    ASSERT_EQ(icon.rgba[i + 3], 0xFF) << "pixel " << i / 4;
    const auto r = icon.rgba[i];
    // Equal red, green and blue leave a grey; the check after the count narrows it to full white
    // or full black. A grey in between would be counted as black for a moment, but that check then
    // ends the test.
    ASSERT_TRUE(r == icon.rgba[i + 1] && r == icon.rgba[i + 2]);
    (r == 0xFF ? white : black) += 1;
    ASSERT_TRUE(r == 0xFF || r == 0x00);
  }
  // Of the 65,536 pixels the letter must cover more than 5,000, yet fewer than the background
  // does.
  EXPECT_GT(white, 5000u);
  EXPECT_GT(black, white);
  // The corner is background; the context refers to the same static image.
  EXPECT_EQ(icon.rgba[0], 0x00);
  // The context built here is gone at the end of the statement; only the two data pointers are
  // compared, which shows that the pixels are shared and not copied.
  EXPECT_EQ(generate_app_context(UiAssetTable()).icon.rgba.data(), icon.rgba.data());
}

TEST(AppContext, SemverParsesOnlyPlainTriples) {
  ASSERT_TRUE(parse_semver("0.1.14").has_value());
  EXPECT_EQ(parse_semver("10.20.30")->text(), "10.20.30");
  // Each string breaks the triple in one way: nothing at all, a part too few, a part too many, a
  // letter, a leading zero, a suffix, a leading blank, an empty middle part.
  for (const char* bad : {"", "0.1", "0.1.14.0", "0.1.x", "01.1.1", "0.1.14-rc1", " 0.1.14", "0..1"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

TEST(PermissionGrants, NinetyThreeSortedKeysByModule) {
  const auto& grants = main_window_grants();
  ASSERT_EQ(grants.allowed_keys.size(), 93u);
  EXPECT_TRUE(std::is_sorted(grants.allowed_keys.begin(), grants.allowed_keys.end()));
  // In a sorted list equal keys are neighbours, so finding no equal pair proves that no key is
  // listed twice.
  EXPECT_EQ(std::adjacent_find(grants.allowed_keys.begin(), grants.allowed_keys.end()), grants.allowed_keys.end());
  std::map<std::string, int> per_module;
  for (auto key : grants.allowed_keys) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    const auto bar = key.find('|');
    ASSERT_NE(bar, std::string_view::npos) << key;
    // The module lies between "plugin:", seven characters long, and the bar. For
    // "plugin:app|version" the bar is at 10, so three characters from 7 on give "app".
    per_module[std::string(key.substr(7, bar - 7))] += 1;
  }
  // These counts add up to the 93 keys above. Comparing whole maps also catches a module that is
  // not listed here.
  const std::map<std::string, int> expected = {{"app", 8},  {"event", 4},     {"image", 5},
                                               {"menu", 22}, {"path", 8},     {"resources", 1},
                                               {"tray", 12}, {"webview", 4}, {"window", 29}};
  EXPECT_EQ(per_module, expected);
}

TEST(PermissionGrants, CheckByKeyWindowAndOrigin) {
  const auto& grants = main_window_grants();
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  };
  // The last three rows each change one thing in the allowed inner_size row: the window, the
  // origin, then the letter case of the key. The four rows before them name real-looking commands
  // that are absent from the grants.
  const Case cases[] = {
      {"plugin:window|inner_size", "main", true, true},
      {"plugin:window|scale_factor", "main", true, true},
      {"plugin:window|set_size", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:app|identifier", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|set_min_size", "main", true, false},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:window|inner_size", "other", true, false},
      {"plugin:window|inner_size", "main", false, false},
      {"plugin:window|Inner_size", "main", true, false},
  };
  for (const auto& c : cases) {
    auto status = check_plugin_command(grants, c.key, c.window, c.local);
    EXPECT_EQ(status.has_value(), c.allowed) << c.key << " " << c.window << " " << c.local;
    // The expectation above does not stop the test, so a command that was wrongly allowed still
    // arrives here; asking for its error would then be invalid.
    if (!c.allowed && !status) {
      EXPECT_EQ(status.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace qfh
