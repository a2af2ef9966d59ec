// The bounded copy of a job input to disk: at most the limit, no partial file left.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "support/test_env.h"
#include "worker/job_input.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Feeds in-memory bodies through the bounded copy and checks that a success leaves the whole body
// on disk and a failure leaves no file. The target sits two folders below a `data` directory the
// fixture does not create, so the copy has to make its parents.
class JobInputCopy : public ::testing::Test {
 protected:
  fs::path jobs() const { return dir_.path() / "data" / "jobs"; }
  test::TempDir dir_;
};

// A reader handing out `body` in pieces of at most `piece`, failing after `fail_after` bytes.
BodyReader reader_of(std::string body, std::size_t piece, std::optional<std::size_t> fail_after = std::nullopt) {
  // Shared, so that copies of the returned reader go on from one position.
  auto pos = std::make_shared<std::size_t>(0);
  return [body = std::move(body), piece, fail_after, pos](std::span<char> buf) -> Result<std::size_t> {
    // Checked before each read: with pieces of 10 and a failure at 50, five reads succeed and the
    // sixth fails.
    if (fail_after && *pos >= *fail_after) return fail("connection reset");
    // Once the body is used up this is 0, which tells the copy that the input has ended; an empty
    // body gives 0 at once.
    const std::size_t n = std::min({piece, buf.size(), body.size() - *pos});
    std::copy_n(body.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

TEST_F(JobInputCopy, CopyInputLimited) {
  struct Case {
    std::string label;
    std::string body;
    std::size_t piece;
    std::uint64_t limit;
    std::optional<std::size_t> fail_after;
    bool ok;
  } cases[] = {
      {"exactly the limit", std::string(1000, 'a'), 7, 1000, std::nullopt, true},
      {"one byte over", std::string(1001, 'a'), 7, 1000, std::nullopt, false},
      {"empty body", "", 7, 1000, std::nullopt, true},
      {"read error mid-body", std::string(100, 'a'), 10, 1000, 50, false},
      {"larger than one buffer", std::string(200'000, 'b'), 100'000, 200'000, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const fs::path target = jobs() / "abcdefgh" / "job.blend";
    auto copied = copy_input_limited(reader_of(c.body, c.piece, c.fail_after), target, c.limit);
    if (c.ok) {
      ASSERT_TRUE(copied) << c.label;
      EXPECT_EQ(*copied, c.body.size()) << c.label;
      EXPECT_EQ(read_file(target), c.body) << c.label;
    } else {
      // A read error carries the same code as an oversized body, so the code alone does not tell
      // them apart.
      EXPECT_EQ(copied.error(), "JOB_INPUT_TOO_LARGE") << c.label;
      EXPECT_FALSE(fs::exists(target)) << c.label;
    }
    // Without this, the file of a row that succeeded would still be there when the next row
    // expects none.
    fs::remove_all(jobs());
  }
}

TEST_F(JobInputCopy, CopyInputLimitedCannotCreateTheFile) {
  // A plain file in place of the parent folder makes creation fail; the 3-byte body is well under
  // the limit of 10, so size plays no part.
  write_file(jobs(), "a file where the folder should be");
  auto copied = copy_input_limited(reader_of("abc", 3), jobs() / "abcdefgh" / "job.blend", 10);
  EXPECT_EQ(copied.error(), "JOB_INPUT_TOO_LARGE");
}

}  // namespace
}  // namespace qfh
