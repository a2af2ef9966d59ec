#include "commands/pool.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace qfh {

namespace {

struct Job {
  std::function<void(std::uint64_t)> body;
  std::uint64_t task = 0;
  // Set when the push could not start a thread: GLib keeps the item queued,
  // but the caller has already been told that it will not run.
  bool abandoned = false;
};

std::atomic<std::uint64_t> next_task{1};
// Held across a push and its outcome, so a job never starts before it is known
// whether it was abandoned.
std::mutex push_lock;

void run_job(gpointer data, gpointer) {
  std::unique_ptr<std::shared_ptr<Job>> handle(static_cast<std::shared_ptr<Job>*>(data));
  const std::shared_ptr<Job> job = *handle;
  {
    std::lock_guard lock(push_lock);
    if (job->abandoned) return;
  }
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
  std::lock_guard lock(push_lock);
  GError* error = nullptr;
  if (!g_thread_pool_push(p, new std::shared_ptr<Job>(job), &error)) {
    if (error) g_error_free(error);
    job->abandoned = true;
    return fail("failed to spawn thread");
  }
  return {};
}

}  // namespace qfh
