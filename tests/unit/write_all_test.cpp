#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "base/file.hpp"

namespace addrsync {
namespace {

// Counted by countSignal: a signal handler reaches nothing but what is global.
std::atomic<int> signalsHandled{0};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void countSignal(int /*signal*/) { signalsHandled.fetch_add(1); }

// The state of thread `tid` of this process as /proc tells it ('S' while it waits in a blocking
// call), or 0 when that cannot be read.
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t end = line.rfind(')');  // of the thread's name, which may hold anything
  return end == std::string::npos || end + 2 >= line.size() ? '\0' : line[end + 2];
}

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

// A pipe of one page, and SIGUSR1 handled without SA_RESTART, so that a write(2) it interrupts
// returns.
class WriteAll : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
    ASSERT_EQ(::pipe2(ends_.data(), O_CLOEXEC), 0);
    capacity_ = ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);  // NOLINT(*-vararg)
    ASSERT_GT(capacity_, 0);
  }

  void TearDown() override {
    if (ends_[0] >= 0) ::close(ends_[0]);
    ASSERT_EQ(::sigaction(SIGUSR1, &previous_, nullptr), 0);
  }

  [[nodiscard]] int readEnd() const { return ends_[0]; }
  [[nodiscard]] int writeEnd() const { return ends_[1]; }
  [[nodiscard]] int capacity() const { return capacity_; }

  // What is left to read, up to the writer's close.
  [[nodiscard]] std::string readToEnd() const {
    std::string arrived;
    std::array<char, 4096> chunk{};
    for (;;) {
      const ssize_t got = ::read(ends_[0], chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      arrived.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return arrived;
  }

 private:
  std::array<int, 2> ends_{-1, -1};  // read, write
  int capacity_ = 0;
  struct sigaction previous_ {};
};

// A signal that interrupts write(2) after it has moved some bytes makes it return that many: a
// short write. The first signal comes while the pipe is full and the first write(2) still has
// most of the text to go, so there is at least one; every byte must still arrive, in order.
TEST_F(WriteAll, ContinuesAfterAShortWrite) {
  std::string text(16 * static_cast<std::size_t>(capacity()), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);

  std::thread writer([&] {
    writeAll(writeEnd(), text);
    ::close(writeEnd());
  });
  std::string arrived;
  const auto readWaiting = [&] {
    std::array<char, 4096> chunk{};
    int waiting = waitingBytes(readEnd());
    while (waiting > 0) {
      const ssize_t got = ::read(readEnd(), chunk.data(),
                                 std::min(chunk.size(), static_cast<std::size_t>(waiting)));
      if (got <= 0) break;
      arrived.append(chunk.data(), static_cast<std::size_t>(got));
      waiting -= static_cast<int>(got);
    }
  };
  // Three interruptions, each while the writer waits on a full pipe.
  const auto full = [&] {
    while (waitingBytes(readEnd()) < capacity()) {
      if (closedAfterWait(readEnd())) return false;
    }
    return true;
  };
  for (int round = 0; round < 3 && full(); ++round) {
    ASSERT_EQ(::pthread_kill(writer.native_handle(), SIGUSR1), 0);
    readWaiting();
  }
  arrived += readToEnd();
  writer.join();
  EXPECT_EQ(arrived.size(), text.size());
  EXPECT_TRUE(arrived == text);
}

// A signal that interrupts write(2) before it has moved a byte makes it fail with EINTR: the
// pipe is full when the write begins, and the signal comes while it waits. The text must still
// arrive whole.
TEST_F(WriteAll, GoesOnAfterAWriteInterruptedBeforeAnyByteMoved) {
  const std::string full(static_cast<std::size_t>(capacity()), 'f');
  ASSERT_EQ(::write(writeEnd(), full.data(), full.size()), capacity());
  const std::string text = "2027/01/01 00:00:00 the report\n";

  std::atomic<pid_t> writerId{0};
  std::thread writer([&] {
    writerId = ::gettid();
    writeAll(writeEnd(), text);
    ::close(writeEnd());
  });
  while (writerId == 0) std::this_thread::yield();
  // Asleep, and so in write(2), which can move nothing into the full pipe. Where /proc cannot
  // tell, the signal may come before the write and the case shows less.
  for (char state = threadState(writerId); state != 'S' && state != '\0';
       state = threadState(writerId)) {
    std::this_thread::yield();
  }
  const int handledBefore = signalsHandled;
  ASSERT_EQ(::pthread_kill(writer.native_handle(), SIGUSR1), 0);
  while (signalsHandled == handledBefore) std::this_thread::yield();
  const std::string arrived = readToEnd();
  writer.join();
  EXPECT_EQ(arrived, full + text);
}

}  // namespace
}  // namespace addrsync
