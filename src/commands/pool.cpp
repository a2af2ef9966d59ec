#include "commands/pool.h"

#include <glib.h>

#include <atomic>
#include <memory>

namespace qfh {

namespace {

enum JobState : int { kPending, kRunning, kAbandoned };

struct Job {
  std::function<void(std::uint64_t)> body;
  std::uint64_t task = 0;
  // A thread that takes the job and a push that could not start a thread for
  // it race for the pending state: GLib queues the job even when the push
  // fails, so a busy thread of the pool may still take it. Whichever comes
  // first decides whether it runs. No lock: a woken thread never waits for the
  // pusher.
  std::atomic<int> state{kPending};
};

std::atomic<std::uint64_t> next_task{1};

void run_job(gpointer data, gpointer) {
  std::unique_ptr<std::shared_ptr<Job>> handle(static_cast<std::shared_ptr<Job>*>(data));
  const std::shared_ptr<Job> job = *handle;
  int expected = kPending;
  if (!job->state.compare_exchange_strong(expected, kRunning)) return;  // the caller was told it will not run
  job->body(job->task);
}

GThreadPool* pool() {
  static GThreadPool* instance = [] {
    GError* error = nullptr;
    GThreadPool* p = g_thread_pool_new(run_job, nullptr, kBlockingPoolThreads, FALSE, &error);
    if (error) g_error_free(error);
    return p;
  }();
  return instance;
}

}  // namespace

Status spawn_blocking(std::function<void(std::uint64_t task)> body) {
  GThreadPool* p = pool();
  if (!p) return fail("failed to spawn thread");
  auto job = std::make_shared<Job>();
  job->body = std::move(body);
  job->task = next_task.fetch_add(1);
  GError* error = nullptr;
  if (!g_thread_pool_push(p, new std::shared_ptr<Job>(job), &error)) {
    if (error) g_error_free(error);
    int expected = kPending;
    if (job->state.compare_exchange_strong(expected, kAbandoned)) return fail("failed to spawn thread");
    // A thread of the pool took it meanwhile: it runs.
  }
  return {};
}

}  // namespace qfh
