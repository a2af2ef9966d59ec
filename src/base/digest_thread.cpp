/*
 * Moves hashing off the caller's thread with a fixed pool of blocks. update copies bytes into the
 * current block and queues it when full; run hashes the queue in order and returns each block to
 * the free list. One mutex and one condition variable serve both directions. finish_hex queues the
 * last partial block, joins the thread and only then reads the digest.
 */
#include "base/digest_thread.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/files.h"

namespace qfh {

struct Sha256OnThread::Shared {
  struct Filled {
    std::size_t block = 0;
    std::size_t size = 0;
  };

  std::array<PageBuffer, kBlocks> blocks;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> free_blocks;  // guarded by mutex
  std::deque<Filled> filled;             // guarded by mutex, in stream order
  bool ending = false;                   // guarded by mutex: nothing more will be filled
  bool abandoned = false;                // guarded by mutex: the digest is not wanted
  Sha256Stream digest;                   // the thread's while it runs
  std::thread thread;
  // Used only by update and finish_hex on the caller's side, so it needs no lock.
  bool finished = false;

  // The block being filled by update(), when one is.
  std::optional<std::size_t> current;
  std::size_t current_size = 0;

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return ending || !filled.empty(); });
      if (abandoned || filled.empty()) return;  // ending, and every block hashed
      const Filled next = filled.front();
      filled.pop_front();
      // Hashing runs unlocked so that the caller can go on filling. The block is in neither list
      // meanwhile, so nobody overwrites it.
      lock.unlock();
      digest.update(std::string_view(blocks[next.block].get(), next.size));
      lock.lock();
      free_blocks.push_back(next.block);
      changed.notify_all();
    }
  }

  // Needs a current block. Queuing it under the mutex also makes the copied bytes visible to the
  // thread.
  void hand_over() {
    {
      std::lock_guard lock(mutex);
      filled.push_back({*current, current_size});
    }
    changed.notify_all();
    current.reset();
    current_size = 0;
  }

  // Call only while the thread runs: nothing else returns blocks, so the wait would never end.
  std::size_t take_free_block() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !free_blocks.empty(); });
    const std::size_t block = free_blocks.back();
    free_blocks.pop_back();
    return block;
  }

  void stop(bool abandon) {
    {
      std::lock_guard lock(mutex);
      ending = true;
      abandoned = abandon;
    }
    changed.notify_all();
    // After finish_hex has joined, the destructor's own stop finds nothing joinable and passes
    // through.
    if (thread.joinable()) thread.join();
  }
};

Sha256OnThread::Sha256OnThread() : shared_(std::make_unique<Shared>()) {
  Shared& s = *shared_;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    s.blocks[i] = page_aligned_buffer(kBlockBytes);
    // Pushed as 3, 2, 1, 0 and taken from the back, so block 0 is used first.
    s.free_blocks.push_back(kBlocks - 1 - i);
  }
  try {
    s.thread = std::thread([&s] { s.run(); });
  } catch (const std::system_error&) {
    // No thread: update() hashes inline.
  }
}

Sha256OnThread::~Sha256OnThread() {
  shared_->stop(/*abandon=*/true);
}

void Sha256OnThread::update(std::string_view bytes) {
  Shared& s = *shared_;
  if (s.finished) return;
  if (!s.thread.joinable()) {
    s.digest.update(bytes);
    return;
  }
  while (!bytes.empty()) {
    if (!s.current) s.current = s.take_free_block();
    // Input may straddle blocks: with 1,048,000 bytes filled, 576 of the next 1,000 fit and 424
    // start a new block.
    const std::size_t n = std::min(bytes.size(), kBlockBytes - s.current_size);
    std::memcpy(s.blocks[*s.current].get() + s.current_size, bytes.data(), n);
    s.current_size += n;
    bytes.remove_prefix(n);
    if (s.current_size == kBlockBytes) s.hand_over();
  }
}

std::string Sha256OnThread::finish_hex() {
  Shared& s = *shared_;
  if (s.finished) return {};
  s.finished = true;
  // This must precede stop, because run leaves once ending is set and the queue is empty.
  if (s.current) s.hand_over();
  s.stop(/*abandon=*/false);
  return s.digest.finish_hex();
}

}  // namespace qfh
