// Idle memory of the desktop node: proportional set size (Pss) of the node's
// whole process group, WebKit's processes included, after it sat idle, against
// WebKitGTK's MiniBrowser (Debian libwebkit2gtk-4.1-0) showing the same built
// files over loopback. The two alternate on one Xvfb display.
//
//   bench_idle_pss [--rounds N] [--seconds S] [--dist DIR]
//     defaults: 2 rounds, 60 s, <build>/ui/dist
//
// The node is shell-probe on the built files: the node's start-up, shell,
// dispatcher and bodies without the updater's start-up steps, which would reach
// for the release server; this build's service origin is a closed loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_desktop.h"
#include "bench_util.h"

namespace {

using qfh::bench::DesktopBench;
using qfh::bench::fs::path;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// A free loopback port (closed again before the server takes it).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Sample {
  long pss_kib = 0;
  int processes = 0;
};

Sample idle_sample(DesktopBench& bench, const path& program, const std::vector<std::string>& args, int seconds) {
  auto child = bench.start(program, args);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto [pss, count] = qfh::bench::group_pss_kib(child.pid());
  DesktopBench::stop(child);
  return {pss, count};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2, seconds = 60;
  path dist = qfh::bench::own_dir() / "../ui/dist";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dist") == 0) dist = argv[i + 1];
  }
  dist = qfh::bench::fs::weakly_canonical(dist);
  if (!qfh::bench::fs::exists(dist / "index.html")) {
    std::fprintf(stderr, "no built UI at %s\n", dist.c_str());
    return 1;
  }

  DesktopBench bench;
  const int port = free_port();
  auto server = bench.start("python3", {"-m", "http.server", "--bind", "127.0.0.1", "--directory", dist.string(),
                                        std::to_string(port)});
  const path probe = qfh::bench::own_dir() / "../tests/shell-probe";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";

  std::printf("idle %d s, rounds %d; Pss of the process group, MiB (processes)\n", seconds, rounds);
  std::vector<double> node_mib, mini_mib;
  for (int r = 0; r < rounds; ++r) {
    const Sample node = idle_sample(bench, probe, {dist.string(), bench.report_file().string()}, seconds);
    const Sample mini = idle_sample(bench, kMiniBrowser, {url}, seconds);
    node_mib.push_back(node.pss_kib / 1024.0);
    mini_mib.push_back(mini.pss_kib / 1024.0);
    std::printf("  round %d: node %.1f (%d), MiniBrowser %.1f (%d)\n", r + 1, node_mib.back(), node.processes,
                mini_mib.back(), mini.processes);
  }
  DesktopBench::stop(server);
  const double node = qfh::bench::median(node_mib), mini = qfh::bench::median(mini_mib);
  std::printf("median: node %.1f MiB, MiniBrowser %.1f MiB, difference %+.1f MiB (target at most +20)\n", node, mini,
              node - mini);
  return 0;
}
