/*
 * Gives a harness one isolated desktop session and the means to run programs in it one after
 * another. A DesktopBench must exist before any program is started, because its constructor
 * changes this process's own environment. A caller then starts a program, either polls the report
 * file for what its page measured or sums the memory of its process group, and stops it before the
 * next side's turn. Failures of the display or of a start end the whole harness with exit code 1.
 */
#pragma once
// What the desktop harnesses share: an Xvfb display with a test home (the
// window tests' environment), programs started in it, their probe reports,
// and the proportional memory of a process group.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/test_env.h"
#include "support/x11_session.h"

namespace qfh::bench {

namespace fs = std::filesystem;

// Taken from the running binary's link, so sibling build outputs such as ../tests/shell-probe are
// found from any working directory.
inline fs::path own_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

class DesktopBench {
 public:
  DesktopBench() {
    if (!xvfb.ok()) {
      std::fputs("Xvfb did not start\n", stderr);
      std::exit(1);
    }
    // The XDG base directory specification wants the runtime directory to be accessible to its
    // owner alone, hence the 0700 below.
    for (const char* sub : {"runtime", "data", "cache", "config", "ui/assets"}) fs::create_directories(home / sub);
    ::chmod((home / "runtime").c_str(), 0700);
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"DISPLAY", xvfb.name()},
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", (home / "runtime").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
        {"PATH", "/usr/bin:/bin"},
    };
    for (const auto& [name, value] : vars) env_.push_back(std::make_unique<test::ScopedEnv>(name, value));
    for (const char* name : {"APPDATA", "QUIBB_FH_DATA_DIR", "WAYLAND_DISPLAY", "GDK_SCALE"})
      env_.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
  }

  fs::path report_file() const { return home / "report.jsonl"; }

  platform::Child start(const fs::path& program, std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.capture_output = false;
    auto child = platform::spawn(options);
    if (!child) {
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), child.error().c_str());
      std::exit(1);
    }
    return std::move(*child);
  }

  // The report lines, once at least `count` are there (or the limit passed).
  std::vector<nlohmann::json> wait_report(std::size_t count, std::chrono::seconds limit) {
    // The whole file is read again every 50 ms; a file not yet there counts as zero lines. At the
    // limit the result may be short or empty. Text that does not parse stays in the list as a
    // discarded value, so callers test is_object() first. Lines of an earlier run count too, so
    // remove the file before a new start.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<nlohmann::json> lines;
    for (;;) {
      lines.clear();
      std::ifstream in(report_file());
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
      if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static void stop(platform::Child& child) {
    child.kill_tree();
    (void)child.wait();
  }

  test::XvfbDisplay xvfb;
  test::TempDir home;

 private:
  // Declared last and so destroyed first, while the display and home that the variables name still
  // exist.
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

// Sum of Pss (kB) over every process of the group, and how many there are.
inline std::pair<long, int> group_pss_kib(pid_t group) {
  long total = 0;
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {0, 0};
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces or parentheses, so fields are counted from the last
    // ')': "812 (a) b) S 1 800" leaves "S 1 800", group 800. A process that has ended meanwhile
    // gives no text and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != group) continue;
    std::ifstream rollup("/proc/" + name + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      // The colon keeps out longer keys such as Pss_Anon. A process whose rollup cannot be read
      // adds neither memory nor count.
      if (line.rfind("Pss:", 0) == 0) {
        total += std::strtol(line.c_str() + 4, nullptr, 10);
        ++count;
        break;
      }
    }
  }
  ::closedir(proc);
  return {total, count};
}

}  // namespace qfh::bench
