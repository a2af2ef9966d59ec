// The secret guard's cost, a timed harness run on demand (rounds alternate which side
// runs first; min / median / max, and the load):
//  1. redact_secret_texts of a 1 MiB reply of 45,000 short strings with a 45-character
//     token, against a plain copy of the same reply (the least the guard does: it
//     returns one); target: at most 30 ms;
//  2. text_carries_secret of one 16 MiB log-like text (escapes, quotes and tabs in
//     it), against memmem of the whole token in it; target: at most 2 x memmem;
//  3. a headless tick (worker_tick_cli, readiness without child processes, the claim
//     answered 500 with an error body) with a 4 KiB token against the same tick with a
//     45-character one; every tick has a token of its own, so the forms are built in
//     each as in a new process; target: at most 20 ms more;
//  4. peak resident memory of text_carries_secret and of redact_secret_texts on the
//     16 MiB text (a reply holding it), each in a forked child, above an idle forked
//     child (which holds the text already); target: at most 32 MiB.
//  5. text_carries of texts of a token's near-misses (stretches one character short of
//     a run, a space after each), the token's forms built once as the guard keeps them:
//     1 MiB with a 4 KiB token against 1 MiB with a 45-character one, target at most
//     2 x; and 16 MiB with the 4 KiB token against its 1 MiB, target at most 20 x.
// Usage: bench_secret_guard [--rounds N] [--only 1..5]   (QFH_BENCH_QUICK=1: 3 rounds)
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "availability/availability.h"
#include "bench_util.h"
#include "core/secret_guard.h"
#include "core/secret/scan.h"
#include "support/onboarding_fixtures.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "worker/claim.h"
#include "worker/tick.h"

namespace {

namespace fs = std::filesystem;
using namespace qfh::bench;
using json = nlohmann::json;

bool all_pass = true;

// A token as the service issues them: the prefix, then `length` more characters.
std::string make_token(std::mt19937_64& rng, std::size_t length) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::string token(qfh::worker_token_prefix());
  for (std::size_t i = 0; i < length; ++i) token.push_back(kAlphabet[rng() % 64]);
  return token;
}

// 45,000 short strings, about 1 MiB as JSON.
json short_strings_reply() {
  json errors = json::array();
  for (int i = 0; i < 45'000; ++i)
    errors.push_back("frame " + std::to_string(i) + " tile " + std::to_string(i % 97) + " ok");
  return json{{"error", "render_failed"}, {"errors", errors}};
}

// 16 MiB of a render log: progress lines, a quoted path with %20 escapes every few
// kilobytes, tabs, percentages.
std::string log_text(std::size_t bytes) {
  std::mt19937_64 rng(16);
  std::string text;
  text.reserve(bytes + 256);
  char line[256];
  for (std::uint64_t n = 0; text.size() < bytes; ++n) {
    if (n % 40 == 0) {
      std::snprintf(line, sizeof line, "Read blend: \"/home/render/My%%20Scene%%20%llu.blend\"\n",
                    static_cast<unsigned long long>(rng() % 1000));
    } else {
      std::snprintf(line, sizeof line,
                    "Fra:%llu Mem:%llu.%02lluM (Peak %llu.%02lluM) | Time:00:%02llu.%02llu | Sample %llu/128\t%llu%% done\n",
                    static_cast<unsigned long long>(n / 128), static_cast<unsigned long long>(rng() % 900),
                    static_cast<unsigned long long>(rng() % 100), static_cast<unsigned long long>(rng() % 900),
                    static_cast<unsigned long long>(rng() % 100), static_cast<unsigned long long>(rng() % 60),
                    static_cast<unsigned long long>(rng() % 100), static_cast<unsigned long long>(n % 128),
                    static_cast<unsigned long long>(rng() % 100));
    }
    text += line;
  }
  text.resize(bytes);
  return text;
}

void print_target(const char* what, double value, const char* unit, const char* target, bool pass) {
  all_pass = all_pass && pass;
  std::printf("  %s %.3f%s (target %s) %s\n", what, value, unit, target, verdict(pass));
}

void bench_short_strings(int rounds) {
  std::printf("1. redact_secret_texts of a reply of 45,000 short strings (%d alternated rounds)\n", rounds);
  const json reply = short_strings_reply();
  std::printf("  reply %zu bytes as JSON\n", reply.dump().size());
  std::mt19937_64 rng(1);
  std::vector<double> ours, copies;
  std::size_t kept = 0;
  alternate_rounds(
      rounds, ours, copies,
      [&] {
        const std::string token = make_token(rng, 32);  // 45 characters
        const auto start = Clock::now();
        const json out = qfh::redact_secret_texts(reply, token);
        const double secs = seconds_since(start);
        kept = out["errors"].size();
        return secs;
      },
      [&] {
        const auto start = Clock::now();
        const json out = reply;
        const double secs = seconds_since(start);
        return out.size() == 2 ? secs : -1.0;
      });
  print_spread("redact_secret_texts", ours);
  print_spread("copy of the reply", copies);
  std::printf("  %zu strings kept; ratio to the copy %.2f\n", kept, spread(ours).median / spread(copies).median);
  print_target("redact_secret_texts median", spread(ours).median * 1e3, " ms", "<= 30 ms",
               kept == 45'000 && spread(ours).median <= 0.030);
}

void bench_long_text(int rounds, const std::string& text) {
  std::printf("2. text_carries_secret of one %zu MiB text against memmem of the token (%d alternated rounds)\n",
              text.size() >> 20, rounds);
  std::mt19937_64 rng(2);
  const std::string token = make_token(rng, 32);
  std::vector<double> ours, tool;
  bool found = false;
  const void* at = nullptr;
  alternate_rounds(
      rounds, ours, tool,
      [&] {
        const auto start = Clock::now();
        found = qfh::text_carries_secret(text, token) || found;
        return seconds_since(start);
      },
      [&] {
        const auto start = Clock::now();
        at = ::memmem(text.data(), text.size(), token.data(), token.size());
        return seconds_since(start);
      });
  print_spread("text_carries_secret", ours);
  print_spread("memmem of the whole token", tool);
  const double ratio = spread(ours).median / spread(tool).median;
  std::printf("  throughput %.0f against %.0f MiB/s%s\n", static_cast<double>(text.size() >> 20) / spread(ours).median,
              static_cast<double>(text.size() >> 20) / spread(tool).median,
              found || at ? " (the token was found: the text is wrong)" : "");
  print_target("time ratio", ratio, "", "<= 2.0", !found && !at && ratio <= 2.0);
}

// A qualified, available node whose claim is answered 500, for in-process headless ticks.
struct ClaimNode {
  qfh::test::StandinEnv env;
  qfh::test::ServiceDouble service;
  qfh::test::ScopedEnv base{"QUIBB_API_BASE", service.origin()};
  qfh::test::ScopedEnv data{"QUIBB_FH_DATA_DIR", env.data_dir().string()};
  json body;

  ClaimNode() {
    // An error reply of some size: a list of short texts and a longer trace.
    json detail = json::array();
    for (int i = 0; i < 400; ++i) detail.push_back("worker pool " + std::to_string(i) + " busy");
    std::string trace;
    while (trace.size() < 8192) trace += "  at scheduler.assign (queue.js:" + std::to_string(trace.size()) + ")\n";
    body = json{{"error", "internal"}, {"detail", detail}, {"trace", trace}, {"retry_after", 30}};
    service.set_default_reply(qfh::test::Reply::json(500, body));
    if (!qfh::store_availability(env.data_dir(), true)) std::fprintf(stderr, "cannot store availability\n");
  }
  void use_token(const std::string& token) {
    json identity = qfh::test::fixture_identity();
    identity["token"] = token;
    qfh::test::write_qualified_node(env.data_dir(), identity);
  }
  static qfh::TickEdges edges() {
    qfh::TickEdges e;
    e.readiness = qfh::test::ready_machine_edges();
    e.gpu = [] { return qfh::test::fixture_gpu_info(); };
    e.gates.dependency_plan = [](const fs::path&) { return qfh::test::ready_dependency_plan(); };
    return e;
  }
};

void bench_token_length(int rounds) {
  std::printf("3. headless tick, claim answered 500, 4 KiB token against a 45-character one (%d alternated rounds)\n",
              rounds);
  ClaimNode node;
  std::mt19937_64 rng(3);
  const qfh::TickEdges edges = ClaimNode::edges();
  std::string status_long, status_short;
  const auto tick = [&](std::size_t length, std::string& status) {
    node.use_token(make_token(rng, length));
    const auto start = Clock::now();
    auto reply = qfh::worker_tick_cli(edges);
    const double secs = seconds_since(start);
    status = reply ? reply->value("status", "") : reply.error();
    if (reply && (*reply)["body"] != node.body) status += " (body not echoed whole)";
    return secs;
  };
  tick(32, status_short);  // untimed: the first tick of the process
  std::vector<double> long_token, short_token;
  alternate_rounds(
      rounds, long_token, short_token, [&] { return tick(4096 - 13, status_long); },
      [&] { return tick(32, status_short); });
  std::printf("  status %s / %s; %zu texts in the body\n", status_long.c_str(), status_short.c_str(),
              node.body["detail"].size() + 4);
  print_spread("tick with a 4 KiB token", long_token);
  print_spread("tick with a 45-character token", short_token);
  const double more = (spread(long_token).median - spread(short_token).median) * 1e3;
  print_target("median difference", more, " ms", "<= 20 ms",
               status_long == "claim_http" && status_short == "claim_http" && more <= 20.0);
}

void bench_peak_memory(int rounds, const std::string& text) {
  std::printf("4. peak resident memory above the %zu MiB text (%d rounds each)\n", text.size() >> 20, rounds);
  std::mt19937_64 rng(4);
  const std::string token = make_token(rng, 32);
  const json reply{{"log", text}, {"status", "failed"}};
  const auto peak = [&](const char* label, auto step) {
    long worst = 0;
    std::vector<double> secs;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
      const long idle = idle_child_kib();
      const ChildRun run = run_in_child(step);
      ok = ok && run.ok;
      worst = std::max(worst, run.maxrss_kib - idle);
      secs.push_back(run.seconds);
    }
    print_spread(label, secs);
    print_target("peak RSS above idle", static_cast<double>(worst) / 1024.0, " MiB", "<= 32 MiB",
                 ok && worst <= 32 * 1024);
  };
  peak("text_carries_secret (in a child)", [&] { return !qfh::text_carries_secret(text, token); });
  peak("redact_secret_texts of a reply holding it", [&] {
    const json out = qfh::redact_secret_texts(reply, token);
    return out["log"].is_string();
  });
}

// About `bytes` of stretches of the token one character short of a run (half its
// characters, at least 12), each at a random place but the start and followed by a space.
std::string near_misses(const std::string& token, std::size_t bytes, std::mt19937_64& rng) {
  const std::size_t run = std::min(token.size(), std::max<std::size_t>(12, (token.size() + 1) / 2));
  std::string text;
  text.reserve(bytes + run);
  while (text.size() < bytes) {
    text.append(token, 1 + rng() % (token.size() - run + 1), run - 1);  // not the prefix, a marker
    text.push_back(' ');
  }
  text.resize(bytes);
  return text;
}

void bench_near_misses(int rounds) {
  std::printf("5. text_carries of a token's near-misses, 4 KiB token against 45 characters (%d alternated rounds)\n",
              rounds);
  std::mt19937_64 rng(5);
  const std::string long_token = make_token(rng, 4096 - 13), short_token = make_token(rng, 32);
  const std::string long_text = near_misses(long_token, 1u << 20, rng);
  const std::string short_text = near_misses(short_token, 1u << 20, rng);
  const std::string long_16 = near_misses(long_token, 16u << 20, rng);
  // Built once, as the guard keeps the last token's.
  const qfh::TokenForms long_forms(long_token), short_forms(short_token);
  const qfh::MarkerSet& markers = qfh::secret_markers();
  bool found = false;
  const auto scan = [&](const std::string& text, const qfh::TokenForms& forms) {
    const auto start = Clock::now();
    found = qfh::text_carries(text, forms, markers) || found;
    return seconds_since(start);
  };
  std::vector<double> long_1, short_1;
  alternate_rounds(
      rounds, long_1, short_1, [&] { return scan(long_text, long_forms); },
      [&] { return scan(short_text, short_forms); });
  print_spread("1 MiB, 4 KiB token", long_1);
  print_spread("1 MiB, 45-character token", short_1);
  const double ratio = spread(long_1).median / spread(short_1).median;
  print_target("time ratio 4 KiB / 45 characters", ratio, "", "<= 2.0", !found && ratio <= 2.0);
  std::vector<double> long_16s, long_1s;
  alternate_rounds(
      std::min(rounds, 7), long_16s, long_1s, [&] { return scan(long_16, long_forms); },
      [&] { return scan(long_text, long_forms); });
  print_spread("16 MiB, 4 KiB token", long_16s);
  print_spread("1 MiB, 4 KiB token", long_1s);
  const double growth = spread(long_16s).median / spread(long_1s).median;
  std::printf("  %s\n", found ? "a run was found: the texts are wrong" : "no run found, as built");
  print_target("time ratio 16 MiB / 1 MiB", growth, "", "<= 20.0", !found && growth <= 20.0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = quick_run() ? 3 : 11;
  int only = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--only") only = std::atoi(argv[i + 1]);
  }
  std::printf("secret guard (load %s)\n", load_average().c_str());
  const auto want = [&](int section) { return only == 0 || only == section; };
  if (want(1)) bench_short_strings(rounds);
  const std::string text = want(2) || want(4) ? log_text(16u << 20) : std::string();
  if (want(2)) bench_long_text(rounds, text);
  if (want(3)) bench_token_length(rounds);
  if (want(4)) bench_peak_memory(std::min(rounds, 3), text);
  if (want(5)) bench_near_misses(rounds);
  std::printf("load after: %s\n", load_average().c_str());
  return all_pass ? 0 : 1;
}
