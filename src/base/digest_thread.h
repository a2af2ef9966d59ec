#pragma once
// A SHA-256 digest taken on a thread of its own, for bytes that stream past once
// while the caller has other work (receiving, writing).

#include <memory>
#include <string>
#include <string_view>

namespace qfh {

// update() copies the bytes into one of a few fixed blocks and returns; a full block
// is hashed on the digest's thread while the caller goes on. At most kBlocks blocks
// of kBlockBytes are held: update() waits for one to come free. Without a thread
// (one could not be started) the bytes are hashed in update().
class Sha256OnThread {
 public:
  static constexpr std::size_t kBlocks = 4;
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

  Sha256OnThread();
  ~Sha256OnThread();
  Sha256OnThread(const Sha256OnThread&) = delete;
  Sha256OnThread& operator=(const Sha256OnThread&) = delete;

  void update(std::string_view bytes);
  // The digest text of every byte fed so far, once the thread has hashed them all;
  // "" when the digest is unavailable. Ends the stream: feed nothing after it.
  std::string finish_hex();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace qfh
