// A new process that reads a child's output as a render reads Blender's, for
// bench_render_log: the render's policy (its limit and kept head), both streams through
// the render's output scan, then the log built from the kept heads.
//   bench-render-log PROGRAM ARGS...
// Prints the facts the device check would read ("marker=1 phrase=0 utf8=1") and the
// log's length; exit 0 when the child ran to its end with exit code 0.
#include <cstdio>
#include <string>

#include "core/child_process.h"
#include "worker/device_check.h"
#include "worker/render.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-render-log PROGRAM ARGS...\n");
    return 1;
  }
  qfh::platform::SpawnOptions options;
  options.program = argv[1];
  for (int i = 2; i < argc; ++i) options.args.emplace_back(argv[i]);
  qfh::TimeoutPolicy policy = qfh::child_policy(qfh::ChildStep::BlenderRender, qfh::kJobExecutionTimeout);
  qfh::RenderOutputScan scan;
  scan.watch(policy);
  auto run = qfh::run_with_timeout(options, policy);
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().c_str());
    return 1;
  }
  const std::string log = qfh::blender_log(std::move(run->out), run->err);
  const qfh::DeviceLogFacts facts = scan.finish();
  std::printf("marker=%d phrase=%d utf8=%d log=%zu\n", facts.first_marker ? 1 : 0, facts.fallback_phrase ? 1 : 0,
              facts.valid_utf8 ? 1 : 0, log.size());
  return run->code == 0 ? 0 : 1;
}
