// Folder listings that skip what the OS cannot read; chunked reads into page-aligned
// buffers.
#include "base/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(ReadDirOkEntries, ListsEveryEntryAndNothingForAMissingFolder) {
  test::TempDir dir;
  test::write_file(dir / "a.json", "{}");
  test::write_file(dir / "b", "");
  fs::create_directory(dir / "sub");
  Strings names;
  for (const auto& entry : read_dir_ok_entries(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"a.json", "b", "sub"}));
  EXPECT_TRUE(read_dir_ok_entries(dir / "missing").empty());
  EXPECT_TRUE(read_dir_ok_entries(dir / "b").empty());
}

// A read into a buffer just past its source's offset within the page runs at a
// fraction of its speed: every chunk a file is read into starts on a page boundary,
// whatever the chunk size (a fresh 256 KiB allocation starts 16 bytes into a page).
TEST(ReadFileChunks, EveryChunkStartsOnAPageBoundary) {
  test::TempDir dir;
  const std::string bytes(3 * 262144 + 5, 'x');
  test::write_file(dir / "data", bytes);
  for (std::size_t chunk_bytes : {std::size_t{4096}, std::size_t{65536}, std::size_t{262144}, std::size_t{1} << 20}) {
    std::uint64_t total = 0;
    std::size_t misaligned = 0;
    const Status read = read_file_chunks(dir / "data", chunk_bytes, [&](std::string_view chunk) {
      total += chunk.size();
      if (reinterpret_cast<std::uintptr_t>(chunk.data()) % 4096 != 0) ++misaligned;
    });
    ASSERT_TRUE(read) << chunk_bytes;
    EXPECT_EQ(total, bytes.size()) << chunk_bytes;
    EXPECT_EQ(misaligned, 0u) << chunk_bytes;
  }
  for (std::size_t size : {std::size_t{1}, std::size_t{262144}, std::size_t{1} << 20}) {
    const PageBuffer buffer = page_aligned_buffer(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % 4096, 0u) << size;
  }
}

}  // namespace
}  // namespace qfh
