// The update rows of the command table in a signed build (the PowerShell stand-in
// vouches for the running binary): each action reads its own release slot.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "core/data_dir_table.h"
#include "platform/platform.h"
#include "support/fake_app.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "test_pki_paths.h"
#include "updater/manifest.h"

namespace qfh::command_dispatcher_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Apply takes the staged release, repair the current one, rollback the one before:
// each slot's manifest is refused with a code of its own, so a row that ran another
// row's body answers with the other code.
TEST(CommandDispatcher, EachUpdateActionReadsItsOwnSlot) {
  auto self = platform::running_program_path();
  ASSERT_TRUE(self.has_value());
  test::StandinEnv env(test::Scenario().authenticode_signed_as(
      *self, fs::path(QFH_UPDATER_FIXTURES_DIR) / "signed-timestamped.exe"));
  test::ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  test::TempDir dir;
  const fs::path release = dir / "release";
  test::write_file(release / std::string(kStageSlot) / std::string(kSlotManifestFile), R"({"schema": "other"})");
  test::write_file(release / std::string(kCurrentSlot) / std::string(kSlotManifestFile),
                   json{{"schema", std::string(kManifestSchema)}}.dump());
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"update_apply_native", "manifest_schema_invalid"},
      {"update_repair_native", "sha256_required"},
      {"update_rollback_native", "manifest_missing"},
  };
  for (const auto& [name, code] : rows) {
    SCOPED_TRACE(name);
    auto app = std::make_shared<test::FakeApp>(dir.path());
    test::ReplyLog log;
    ASSERT_TRUE(invoke_handler(Invocation{name, json::object(), app, log.responder(name)}));
    const auto replies = log.wait(1, 120s);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].second.ok);
    EXPECT_EQ(replies[0].second.text, code);
    EXPECT_TRUE(app->calls().empty());  // a refused action does not end the application
  }
}

}  // namespace
}  // namespace qfh::command_dispatcher_test
