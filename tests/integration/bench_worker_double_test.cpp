// The worker-double program as the benchmark's upload target: with
// --discard-bodies it reads every body and records only its size, for a
// Content-Length body and a chunked one; without it the body is recorded.
#include <gtest/gtest.h>

#include "gpu_bench/session.h"
#include "support/bench_worker_double.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Posts the file twice with curl, once with its length and once chunked; the
// answers' status codes.
std::vector<std::string> post_twice(const test::WorkerDoubleProcess& service, const fs::path& file) {
  std::vector<std::string> codes;
  for (const bool chunked : {false, true}) {
    std::vector<std::string> args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                                     "@" + file.string(), "-H", "content-type: application/octet-stream"};
    if (chunked) args.insert(args.end(), {"-H", "transfer-encoding: chunked"});
    args.push_back(service.origin() + std::string(kBenchSubmissionsPath));
    const auto run = test::run_program("/usr/bin/curl", args);
    EXPECT_EQ(run.code, 0) << run.err;
    codes.push_back(run.out);
  }
  return codes;
}

TEST(BenchWorkerDouble, DiscardedBodiesAreReadWholeAndOnlyCounted) {
  test::TempDir dir;
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  test::write_file(dir / "body.bin", bytes);

  for (const bool discard : {true, false}) {
    SCOPED_TRACE(discard ? "--discard-bodies" : "bodies kept");
    test::WorkerDoubleProcess service(dir / (discard ? "discarding" : "keeping"),
                                      discard ? std::vector<std::string>{"--discard-bodies"}
                                              : std::vector<std::string>{});
    ASSERT_EQ(service.start_error(), "");
    // Without a bearer the model refuses, after the whole body was read.
    EXPECT_EQ(post_twice(service, dir / "body.bin"), (std::vector<std::string>{"401", "401"}));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["chunked"], false);
    EXPECT_EQ(requests[1]["chunked"], true);
    for (const auto& r : requests) {
      EXPECT_EQ(r["body_bytes"], bytes.size());
      if (discard) {
        EXPECT_EQ(r["body"], "");
      } else {
        EXPECT_EQ(r["body"], bytes);
      }
    }
    auto stopped = service.stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 0);
  }
}

}  // namespace
}  // namespace qfh
