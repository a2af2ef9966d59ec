// SHA-256 on a thread of its own: pieces of any size, and empty, ended and dropped
// streams.
#include "base/digest_thread.h"

#include <gtest/gtest.h>

#include <string>

#include "base/digest.h"

namespace qfh {
namespace {

constexpr std::size_t kBlock = Sha256OnThread::kBlockBytes;

// More bytes than all the blocks hold at once, so blocks must be hashed and reused.
std::string stream_bytes() {
  std::string bytes((Sha256OnThread::kBlocks + 2) * kBlock + 4099, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 151 + i / 9) & 0xFF);
  return bytes;
}

TEST(Sha256OnThread, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  const std::string bytes = stream_bytes();
  const std::string whole = sha256_hex(bytes);
  for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}, kBlock - 1, kBlock, kBlock + 1, bytes.size()}) {
    Sha256OnThread digest;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      digest.update(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(digest.finish_hex(), whole) << piece;
  }
  // Pieces that end inside, at and across block boundaries in one stream.
  Sha256OnThread uneven;
  std::string_view rest(bytes);
  for (std::size_t piece : {std::size_t{1}, kBlock - 1, std::size_t{0}, kBlock, kBlock + 7, std::size_t{63}}) {
    uneven.update(rest.substr(0, piece));
    rest.remove_prefix(piece);
  }
  uneven.update(rest);
  EXPECT_EQ(uneven.finish_hex(), whole);
}

TEST(Sha256OnThread, EmptyEndedAndDroppedStreams) {
  {
    // Dropped unfinished with full blocks waiting: its thread ends without hashing them.
    Sha256OnThread dropped;
    dropped.update(stream_bytes());
  }
  Sha256OnThread nothing;
  EXPECT_EQ(nothing.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(nothing.finish_hex(), "");  // already ended
  nothing.update("abc");
  EXPECT_EQ(nothing.finish_hex(), "");
}

}  // namespace
}  // namespace qfh
