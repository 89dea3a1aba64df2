#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "base/file.hpp"

namespace addrsync {
namespace {

void ignoreSignal(int /*signal*/) {}

// Bytes waiting in the pipe read at `fd`.
int waitingBytes(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : 0;  // NOLINT(*-vararg)
}

// Whether the writer of the pipe read at `fd` has closed it, after waiting up to 1 ms.
bool closedAfterWait(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  (void)::poll(&entry, 1, 1);
  return (entry.revents & POLLHUP) != 0;
}

// A signal that interrupts write(2) after it has moved some bytes makes it return that many: a
// short write. The first signal comes while the pipe is full and the first write(2) still has
// most of the text to go, so there is at least one; every byte must still arrive, in order.
TEST(WriteAll, ContinuesAfterAShortWrite) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: an interrupted write returns
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  std::array<int, 2> ends{-1, -1};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  const int capacity = ::fcntl(ends[1], F_SETPIPE_SZ, 4096);  // NOLINT(*-vararg)
  ASSERT_GT(capacity, 0);
  std::string text(16 * static_cast<std::size_t>(capacity), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);

  std::thread writer([&] {
    writeAll(ends[1], text);
    ::close(ends[1]);
  });
  std::string arrived;
  const auto readWaiting = [&] {
    std::array<char, 4096> chunk{};
    int waiting = waitingBytes(ends[0]);
    while (waiting > 0) {
      const ssize_t got =
          ::read(ends[0], chunk.data(), std::min(chunk.size(), static_cast<std::size_t>(waiting)));
      if (got <= 0) break;
      arrived.append(chunk.data(), static_cast<std::size_t>(got));
      waiting -= static_cast<int>(got);
    }
  };
  // Three interruptions, each while the writer waits on a full pipe.
  const auto full = [&] {
    while (waitingBytes(ends[0]) < capacity) {
      if (closedAfterWait(ends[0])) return false;
    }
    return true;
  };
  for (int round = 0; round < 3 && full(); ++round) {
    ASSERT_EQ(::pthread_kill(writer.native_handle(), SIGUSR1), 0);
    readWaiting();
  }
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(ends[0], chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    arrived.append(chunk.data(), static_cast<std::size_t>(got));
  }
  writer.join();
  ::close(ends[0]);
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);
  EXPECT_EQ(arrived.size(), text.size());
  EXPECT_TRUE(arrived == text);
}

}  // namespace
}  // namespace addrsync
