#include "run_backstop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>

#include "base/file.hpp"
#include "exchange/exchange.hpp"

namespace addrsync {
namespace {

// What the signal handler reads, as it can reach nothing else: the entry to write, and the
// token that the run's timer carries, so that a SIGALRM from anywhere else is ignored. Set only
// while a backstop is armed.
std::atomic<const std::string*> armedEntry{nullptr};  // NOLINT(*-non-const-global*)
std::atomic<const void*> timerToken{nullptr};         // NOLINT(*-non-const-global*)
// Set by the handler before it reads the entry: from then on no slot is written.
std::atomic<bool> firing{false};  // NOLINT(*-non-const-global*)

constexpr int kSignal = SIGALRM;

// Writes what fits into standard error without waiting for a reader: a full pipe or a stuck
// terminal must not keep the run from ending. A regular file takes the write at once; a socket is
// sent to without blocking; anything else (a pipe, a FIFO, a terminal) is opened anew without
// blocking, which leaves the flags of the shared descriptor alone. Only async-signal-safe calls.
void writeWithoutWaiting(std::string_view text) {
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return;
  if (S_ISREG(status.st_mode)) {
    writeAll(STDERR_FILENO, text);
    return;
  }
  if (S_ISSOCK(status.st_mode)) {
    while (!text.empty()) {
      const ssize_t sent =
          ::send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return;
  }
  // NOLINTNEXTLINE(*-vararg): open(2)
  const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // No /proc: one write of what a pipe takes at once, only when there is room for it.
    pollfd ready{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
    if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) {
      if (::write(STDERR_FILENO, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF)) < 0) {
        return;  // nobody to tell
      }
    }
    return;
  }
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  (void)::close(fd);
}

// Writes the prepared entry and ends the process, for the run's timer alone. Only
// async-signal-safe calls.
void onBackstop(int /*signal*/, siginfo_t* info, void* /*context*/) {
  const void* token = timerToken.load();
  if (token == nullptr || info == nullptr || info->si_code != SI_TIMER ||
      info->si_value.sival_ptr != token) {
    return;  // not the run's timer: kill(1), another program's timer, a shell's kill -ALRM
  }
  firing.store(true);
  const std::string* entry = armedEntry.load();
  if (entry != nullptr) writeWithoutWaiting(*entry);
  ::_exit(1);
}

timespec monotonicTime(Clock::time_point at) {
  const auto since = at.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return {.tv_sec = static_cast<std::time_t>(seconds.count()),
          .tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - seconds).count())};
}

}  // namespace

std::string backstopEntry(std::time_t when, std::string_view report) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) local = std::tm{};
  return formatReport(local, report);
}

RunBackstop::RunBackstop(Clock::time_point deadline, Clock::duration margin,
                         std::string_view report)
    : report_(report), margin_(margin), fires_(deadline + margin) {
  // A parent may have started the program with the signal blocked, which would hold the timer's
  // signal back for ever.
  sigset_t signals{};
  sigemptyset(&signals);
  sigaddset(&signals, kSignal);
  struct sigaction action {};
  action.sa_sigaction = onBackstop;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = kSignal;
  event.sigev_value.sival_ptr = this;
  if (sigprocmask(SIG_UNBLOCK, &signals, nullptr) == 0 &&
      sigaction(kSignal, &action, nullptr) == 0 &&
      timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0) {
    armed_ = true;
    timerToken.store(this);
  }
  // Armed before the zone is read for the stamp: nothing after this can hold the run up for
  // ever. Until the entry is ready, the handler ends the run without a report.
  setTimer();
  tzset();  // localtime_r need not read TZ by itself
  prepare();
}

RunBackstop::~RunBackstop() {
  if (!armed_) return;
  (void)timer_delete(timer_);
  timerToken.store(nullptr);
  armedEntry.store(nullptr);
}

void RunBackstop::setTimer() {
  if (!armed_) return;
  itimerspec when{};
  when.it_value = monotonicTime(fires_);
  (void)timer_settime(timer_, TIMER_ABSTIME, &when, nullptr);
}

void RunBackstop::deadlineMoved(Clock::time_point at) {
  fires_ = at + margin_;
  setTimer();
  prepare();
}

void RunBackstop::nowDoing(std::string_view report) {
  report_.assign(report);
  prepare();
}

void RunBackstop::prepare() {
  if (firing.load()) return;
  // The wall clock at the firing moment: the stamp is made now, in the zone's rules for that
  // moment, since the handler can call no library.
  const auto wait =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(fires_ - Clock::now());
  const std::time_t when = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + wait));
  std::string& next = entries_.at(1 - current_);
  next = backstopEntry(when, report_);
  current_ = 1 - current_;
  if (armed_) armedEntry.store(&next);
}

std::optional<std::string> unsafeTimeZone() {
  // Where the C library looks for the zone: TZ without its leading ':', a name relative to
  // TZDIR or its zone folder, /etc/localtime when TZ is unset.
  const char* variable = std::getenv("TZ");
  std::string name = variable == nullptr ? "/etc/localtime" : variable;
  if (name.starts_with(':')) name.erase(0, 1);
  if (name.empty()) return std::nullopt;
  std::string path = name;
  if (!name.starts_with('/')) {
    const char* folder = std::getenv("TZDIR");
    path = std::string(folder != nullptr && *folder != '\0' ? folder : "/usr/share/zoneinfo") +
           "/" + name;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;  // a rule, not a file
  if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) return std::nullopt;
  return "TZ: " + path + " is not a regular file";
}

}  // namespace addrsync
