#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/file.hpp"

namespace addrsync {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }  // NOLINT(*-vararg)

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }  // NOLINT(*-vararg)

// A descriptor has one owner. The one moved from owns none and closes nothing when it goes, so
// a descriptor opened later under the same number stays open; an owner moved onto closes what it
// had.
TEST(FileDescriptor, HasOneOwnerAfterAMove) {
  for (const bool assigned : {false, true}) {
    auto from = std::make_unique<FileDescriptor>(openNull());
    const int fd = from->get();
    ASSERT_TRUE(from->valid()) << assigned;
    {
      std::optional<FileDescriptor> to;
      if (assigned) {
        to.emplace(openNull());
        const int had = to->get();
        *to = std::move(*from);
        EXPECT_FALSE(isOpen(had)) << "the descriptor the owner had before";
      } else {
        to.emplace(std::move(*from));
      }
      EXPECT_FALSE(from->valid()) << assigned;
      EXPECT_EQ(from->get(), -1) << assigned;
      EXPECT_EQ(to->get(), fd) << assigned;
      EXPECT_TRUE(isOpen(fd)) << assigned;
    }
    EXPECT_FALSE(isOpen(fd)) << assigned;
    const int reused = openNull();  // the lowest number free: the one just closed
    ASSERT_EQ(reused, fd) << assigned;
    from.reset();
    EXPECT_TRUE(isOpen(reused)) << assigned;
    ::close(reused);
  }
}

}  // namespace
}  // namespace addrsync
