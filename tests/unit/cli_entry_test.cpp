// The command-line entry in-process: the mode table and its precedence, each mode's
// exit code, and the result file's target and replacement.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <tuple>

#include "main/mode_table.h"
#include "main/result_file.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Runs the command-line entry's parts inside the test process, in the order a real call uses them.
// select_cli_mode picks a mode and its position in the arguments, cli_result_target takes the
// argument after that position or a fallback as the file name, write_cli_result writes the reply
// there, and cli_exit_code turns the reply into the exit code. Most tests deal with the write:
// what may stand at the target name, and what must be left there when the write fails. Each of
// those works in its own temporary folder and lists it to find leftovers.
struct SelectionCase {
  Args args;
  std::optional<CliMode> mode;
  std::size_t position;
};

TEST(CliEntry, SelectsTheFirstOptionByPrecedenceAtItsFirstOccurrence) {
  // Precedence decides between options, not their order on the line: with "--claim-only
  // --worker-tick F" the answer is WorkerTick at index 2, the program name being index 0. An
  // option given twice counts at its first place. Other letter case, a leading blank or an
  // attached "=value" makes it no option at all.
  const std::vector<SelectionCase> cases = {
      {{"qfh"}, std::nullopt, 0},
      {{"qfh", "--claim-only", "--worker-tick", "F"}, CliMode::WorkerTick, 2},
      {{"qfh", "--worker-tick", "--claim-only"}, CliMode::WorkerTick, 1},
      {{"qfh", "--pair-tick", "F1", "--pair-tick", "F2"}, CliMode::PairTick, 1},
      {{"qfh", "--bench-v6", "F", "--revoke-and-wipe"}, CliMode::RevokeAndWipe, 3},
      {{"qfh", "--WORKER-TICK"}, std::nullopt, 0},
      {{"qfh", "--worker-tick=out.json"}, std::nullopt, 0},
      {{"qfh", " --worker-tick"}, std::nullopt, 0},
      {{"qfh", "--dependency-preflight", "--bench-preflight"}, CliMode::BenchPreflight, 2},
      {{"qfh", "x", "--availability", "on"}, CliMode::Availability, 2},
      {{"qfh", "--connect-gpu", "--release-check"}, CliMode::ReleaseCheck, 2},
  };
  for (const auto& c : cases) {
    auto got = select_cli_mode(c.args);
    ASSERT_EQ(got.has_value(), c.mode.has_value()) << c.args.back();
    // With no mode selected there is no position to compare; the 0 in those rows is a filler.
    if (!got) continue;
    EXPECT_EQ(got->mode, *c.mode) << c.args.back();
    EXPECT_EQ(got->position, c.position) << c.args.back();
  }
}

// The order matters as much as the names, since an earlier entry wins over a later one when both
// are given.
TEST(CliEntry, TableHoldsTheTenOptionsInPrecedenceOrder) {
  std::vector<std::string_view> options;
  for (const auto& e : cli_mode_table()) options.push_back(e.option);
  EXPECT_EQ(options, (std::vector<std::string_view>{"--revoke-and-wipe", "--worker-tick", "--pair-tick",
                                                     "--release-check", "--claim-only", "--connect-gpu",
                                                     "--availability", "--bench-preflight",
                                                     "--dependency-preflight", "--bench-v6"}));
}

TEST(CliEntry, ExitCodeTestsCompareExactJsonValues) {
  struct Case {
    CliMode mode;
    json reply;
    int code;
  };
  // Only the boolean false in ok counts as a failure for WorkerTick; "false", 0 and null do not,
  // and "FAILED" is not "failed". ReleaseCheck goes by the text in error, whatever ok says, and
  // ignores the same text in status. A text that matters to one mode means nothing to another:
  // availability_on_or_off gives 2 for Availability and 0 for ConnectGpu.
  const std::vector<Case> cases = {
      {CliMode::WorkerTick, failure_reply("x"), 1},
      {CliMode::WorkerTick, json{{"ok", true}, {"status", "failed"}}, 1},
      {CliMode::WorkerTick, json{{"ok", true}, {"status", "complete_rejected"}}, 1},
      {CliMode::WorkerTick, json{{"ok", true}, {"status", "complete_ambiguous"}}, 0},
      {CliMode::WorkerTick, json{{"ok", "false"}}, 0},
      {CliMode::WorkerTick, json{{"ok", 0}}, 0},
      {CliMode::WorkerTick, json{{"ok", nullptr}, {"status", "FAILED"}}, 0},
      {CliMode::WorkerTick, json::array(), 0},
      {CliMode::ReleaseCheck, failure_reply("UPDATE_DOWNGRADE_BLOCKED"), 2},
      {CliMode::ReleaseCheck, json{{"error", "release_downgrade"}, {"ok", true}}, 2},
      {CliMode::ReleaseCheck, json{{"status", "release_downgrade"}}, 0},
      {CliMode::ReleaseCheck, failure_reply("UPDATE_HASH_MISMATCH"), 0},
      {CliMode::ConnectGpu, failure_reply("appdata_missing"), 0},
      {CliMode::ClaimOnly, json{{"ok", false}, {"status", "failed"}}, 0},
      {CliMode::Availability, failure_reply("availability_on_or_off"), 2},
      {CliMode::Availability, failure_reply("appdata_missing"), 0},
      {CliMode::Availability, json{{"ok", false}, {"reason", "availability_on_or_off"}}, 0},
      {CliMode::ConnectGpu, failure_reply("availability_on_or_off"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_exit_code(c.mode, c.reply), c.code) << c.reply.dump();
}

TEST(CliEntry, ResultTargetPrefersTheNextArgumentThenTheEnvironment) {
  {
    test::ScopedEnv env("QUIBB_WORKER_TICK_OUT", "from-env.json");
    // Position 1 is the option, so the target is the argument at index 2. It wins although the
    // variable is set.
    EXPECT_EQ(cli_result_target({"qfh", "--pair-tick", "arg.json"}, 1), "arg.json");
    EXPECT_EQ(cli_result_target({"qfh", "--pair-tick"}, 1), "from-env.json");
  }
  {
    test::ScopedEnv env("QUIBB_WORKER_TICK_OUT", " spaced ");
    EXPECT_EQ(cli_result_target({"qfh", "--pair-tick"}, 1), " spaced ");
  }
  {
    // These bytes are not valid UTF-8, so the variable is passed over and the default name is
    // used, as when it is unset.
    test::ScopedEnv env("QUIBB_WORKER_TICK_OUT", "\xff\xfe.json");
    EXPECT_EQ(cli_result_target({"qfh", "--pair-tick"}, 1), "worker-tick.json");
  }
  test::ScopedEnv env("QUIBB_WORKER_TICK_OUT", std::nullopt);
  EXPECT_EQ(cli_result_target({"qfh", "--pair-tick"}, 1), "worker-tick.json");
}

TEST(CliEntry, ResultFileIsPrettySortedWithoutFinalNewlineAndReplacesLongerContent) {
  test::TempDir dir;
  const auto target = dir / "out.json";
  // Much longer than the reply, so a write that did not drop the old content would leave a tail of
  // x behind.
  test::write_file(target, std::string(4096, 'x'));
  const Args args{"qfh", "--pair-tick", target.string()};
  const json reply = failure_reply("not_paired");
  EXPECT_TRUE(write_cli_result(args, 1, reply));
  EXPECT_EQ(test::read_file(target), "{\n  \"error\": \"not_paired\",\n  \"ok\": false\n}");
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // The directory iterator gives no particular order, so the lists are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CliEntry, ResultFileInAMissingFolderIsAFailureAndCreatesNothing) {
  test::TempDir dir;
  const auto target = dir / "missing" / "out.json";
  const json reply{{"ok", true}, {"text", "caf\xc3\xa9"}};
  EXPECT_FALSE(write_cli_result({"qfh", "--connect-gpu", target.string()}, 1, reply));
  EXPECT_FALSE(std::filesystem::exists(target));
  // The missing parent folder must not be created on the way either.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// Where a link points; empty when the name is no link (any more).
fs::path link_target(const fs::path& link) {
  // The error_code overload gives an empty path on failure, where the other one would throw.
  std::error_code ec;
  return fs::read_symlink(link, ec);
}

constexpr const char* kOkReply = "{\n  \"ok\": true\n}";

// What stands at "out.json" before the write, and what must stand after it.
struct TargetCase {
  const char* label;
  std::function<void(const fs::path& dir)> make;
  bool written;
  std::function<void(const fs::path& dir)> check;
};

TEST(CliEntry, OnlyAnAbsentNameOrAPlainFileIsReplacedAndAnythingElseIsWrittenThrough) {
  const std::vector<TargetCase> cases = {
      {"absent", [](const fs::path&) {}, true,
       [](const fs::path& dir) {
         // symlink_status does not follow links, so this asks about the name itself.
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out.json")));
         EXPECT_EQ(test::read_file(dir / "out.json"), kOkReply);
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.json"});
       }},
      {"a plain file", [](const fs::path& dir) { test::write_file(dir / "out.json", std::string(4096, 'x')); }, true,
       [](const fs::path& dir) {
         EXPECT_EQ(test::read_file(dir / "out.json"), kOkReply);
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.json"});
       }},
      {"a link to a file",
       [](const fs::path& dir) {
         test::write_file(dir / "elsewhere.json", std::string(4096, 'x'));
         fs::create_symlink(dir / "elsewhere.json", dir / "out.json");
       },
       true,
       [](const fs::path& dir) {
         // The link has to survive with the reply in the file it names. Replacing the name instead
         // would turn the link into a plain file and leave the 4096 x behind it.
         EXPECT_TRUE(fs::is_symlink(dir / "out.json"));
         EXPECT_EQ(test::read_file(dir / "elsewhere.json"), kOkReply);
         EXPECT_EQ(names_in(dir), (std::vector<std::string>{"elsewhere.json", "out.json"}));
       }},
      // A dangling link gets the file it names, as a redirection of the shell would.
      {"a dangling link", [](const fs::path& dir) { fs::create_symlink(dir / "named.json", dir / "out.json"); }, true,
       [](const fs::path& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "out.json"));
         EXPECT_EQ(test::read_file(dir / "named.json"), kOkReply);
         EXPECT_EQ(names_in(dir), (std::vector<std::string>{"named.json", "out.json"}));
       }},
      {"a link into a missing folder",
       [](const fs::path& dir) { fs::create_symlink(dir / "missing" / "named.json", dir / "out.json"); }, false,
       [](const fs::path& dir) {
         // The link's folder does not exist, so the file cannot be created, and the link may not
         // be replaced by a plain file instead.
         EXPECT_TRUE(fs::is_symlink(dir / "out.json"));
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.json"});
       }},
      {"a link to a folder",
       [](const fs::path& dir) {
         fs::create_directory(dir / "sub");
         fs::create_directory_symlink(dir / "sub", dir / "out.json");
       },
       false,
       [](const fs::path& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "out.json"));
         EXPECT_TRUE(fs::is_empty(dir / "sub"));
         EXPECT_EQ(names_in(dir), (std::vector<std::string>{"out.json", "sub"}));
       }},
      {"a folder", [](const fs::path& dir) { fs::create_directories(dir / "out.json" / "inside"); }, false,
       [](const fs::path& dir) {
         // The inner folder keeps out.json from being removable as an empty folder, and its
         // survival shows that nothing was cleared away.
         EXPECT_TRUE(fs::is_directory(dir / "out.json" / "inside"));
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.json"});
       }},
      // A device whose every write fails (no space).
      {"a link to a full device", [](const fs::path& dir) { fs::create_symlink("/dev/full", dir / "out.json"); }, false,
       [](const fs::path& dir) {
         EXPECT_EQ(link_target(dir / "out.json"), "/dev/full");
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.json"});
       }},
      // Fails at once instead of waiting for a reader that never comes.
      {"a FIFO with no reader", [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "out.json").c_str(), 0600), 0); },
       false,
       [](const fs::path& dir) {
         EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "out.json")));
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.json"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each row, so that names_in sees only this row's files and would show a
    // temporary file left over.
    test::TempDir dir;
    c.make(dir.path());
    const Status written = write_cli_result({"qfh", "--pair-tick", (dir / "out.json").string()}, 1, json{{"ok", true}});
    // error() is asked for only after a failure, as a successful Status holds none.
    EXPECT_EQ(static_cast<bool>(written), c.written) << (written ? "" : written.error());
    c.check(dir.path());
  }
}

// Everything the descriptor gives until its end.
std::string read_to_end(int fd) {
  std::string got;
  char buffer[4096];
  // Ends on zero, the end of the data, and also on an error, so on a non-blocking descriptor it
  // returns instead of waiting.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

TEST(CliEntry, AReaderAtTheOtherEndOfAFifoOrAPipeGetsTheReply) {
  test::TempDir dir;
  {
    SCOPED_TRACE("a FIFO");
    ASSERT_EQ(::mkfifo((dir / "out.json").c_str(), 0600), 0);
    // O_NONBLOCK lets the reading end open at once though nobody writes yet. It must be open
    // before the write, because a FIFO without a reader is a failure. The short reply fits the
    // pipe's buffer, so one thread can write first and read afterwards.
    const int reader = ::open((dir / "out.json").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(write_cli_result({"qfh", "--pair-tick", (dir / "out.json").string()}, 1, json{{"ok", true}}));
    EXPECT_EQ(read_to_end(reader), kOkReply);
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "out.json")));
  }
  {
    // As "/dev/stdout" is: a link to the descriptor's entry under /proc.
    SCOPED_TRACE("a link to a pipe");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const fs::path link = dir / "stdout";
    // The entry under /proc/self/fd leads to the pipe's writing end, which must still be open when
    // the reply is written.
    fs::create_symlink("/proc/self/fd/" + std::to_string(ends[1]), link);
    // Position 2 is that of "off", the option's own value, so the target is the argument after it.
    EXPECT_TRUE(write_cli_result({"qfh", "--availability", "off", link.string()}, 2, json{{"ok", true}}));
    ::close(ends[1]);
    // The writing end had to be closed before this: while one is open, a blocking read waits for
    // more data and the loop would not end.
    EXPECT_EQ(read_to_end(ends[0]), kOkReply);
    ::close(ends[0]);
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

TEST(CliEntry, ACharacterDeviceStaysWhatItIs) {
  test::TempDir dir;
  // Major 1 with minor 3 is the null device, which takes any write; minor 7 is the full device,
  // where a write fails for lack of space. Making them needs privileges, hence the skip.
  for (const auto& [name, minor, written] : {std::tuple{"null", 3u, true}, std::tuple{"full", 7u, false}}) {
    SCOPED_TRACE(name);
    const fs::path device = dir / name;
    // The memory devices' own numbers, made here so that no system device is at stake.
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) GTEST_SKIP() << "cannot make a device here";
    EXPECT_EQ(static_cast<bool>(write_cli_result({"qfh", "--connect-gpu", device.string()}, 1, json{{"ok", true}})),
              written);
    struct stat st {};
    ASSERT_EQ(::lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The type and the device number together show that the node is still the one made above and
    // not a new file under its name.
    EXPECT_EQ(st.st_rdev, makedev(1, minor));
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"full", "null"}));
}

TEST(CliEntry, AReplyThatCannotBeRenderedEmptiesTheFileBehindALink) {
  test::TempDir dir;
  test::write_file(dir / "elsewhere.json", "{\n  \"older\": true\n}");
  fs::create_symlink(dir / "elsewhere.json", dir / "out.json");
  // A lone 0xff is not valid UTF-8, so the reply cannot be turned into JSON text. The write then
  // fails, and the older reply behind the link must go, or a reader could take it for this call's
  // answer.
  EXPECT_FALSE(write_cli_result({"qfh", "--pair-tick", (dir / "out.json").string()}, 1, json{{"text", "\xff"}}));
  EXPECT_TRUE(fs::is_symlink(dir / "out.json"));
  EXPECT_EQ(test::read_file(dir / "elsewhere.json"), "");
}

// While it lives, no file of this process may grow past `bytes` (writes fail with
// EFBIG instead of the signal); the limit and the signal's handling are put back after.
class NoFileGrowth {
 public:
  explicit NoFileGrowth(rlim_t bytes = 0) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process; once it is ignored, the write returns an error that the
    // code under test can handle.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit is kept, as an unprivileged process could not
    // raise it again in the destructor.
    rlimit none = saved_;
    none.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileGrowth() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  // A copy would put the limit and the handler back when it dies, while the first object still
  // counts on them.
  NoFileGrowth(const NoFileGrowth&) = delete;
  NoFileGrowth& operator=(const NoFileGrowth&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

TEST(CliEntry, AShortWriteRemovesTheOlderReply) {
  test::TempDir dir;
  const auto target = dir / "out.json";
  test::write_file(target, "{\n  \"older\": true\n}");
  // Starts as true so that the check below fails unless the call really reported a failure.
  bool written = true;
  {
    // The older reply is written before this and the checks come after the block, since the limit
    // holds for the whole process, test output sent to a regular file included.
    NoFileGrowth limit;
    written = static_cast<bool>(write_cli_result({"qfh", "--pair-tick", target.string()}, 1, json{{"ok", true}}));
  }
  EXPECT_FALSE(written);
  // A plain file that cannot be replaced is removed; behind a link, the file is emptied and the
  // link stays.
  EXPECT_TRUE(names_in(dir.path()).empty()) << "the older reply or the temporary file stayed";
}

TEST(CliEntry, AWriteThroughALinkThatStopsHalfWayLeavesTheFileEmpty) {
  test::TempDir dir;
  test::write_file(dir / "elsewhere.json", "{\n  \"older\": true\n}");
  fs::create_symlink(dir / "elsewhere.json", dir / "out.json");
  bool written = true;
  {
    // The reply is 16 bytes, so four arrive and twelve do not. The file must end up empty, not
    // with those four bytes, which would be broken JSON.
    NoFileGrowth limit(4);  // the first four bytes go, the rest fails
    written = static_cast<bool>(
        write_cli_result({"qfh", "--pair-tick", (dir / "out.json").string()}, 1, json{{"ok", true}}));
  }
  EXPECT_FALSE(written);
  EXPECT_TRUE(fs::is_symlink(dir / "out.json"));
  EXPECT_EQ(test::read_file(dir / "elsewhere.json"), "");
}

TEST(CliEntry, AFailedReplacementLeavesNoOlderReplyAndNoTemporaryFile) {
  test::TempDir dir;
  // A folder at the name cannot be replaced by a file; it stays as it is.
  std::filesystem::create_directories(dir / "taken.json" / "inside");
  EXPECT_FALSE(write_cli_result({"qfh", "--pair-tick", (dir / "taken.json").string()}, 1, json{{"ok", true}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.json" / "inside"));
  // The listing shows that the temporary file went as well when the replacement failed.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.json"});
}

}  // namespace
}  // namespace qfh
