#include "https/run_backstop.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>

namespace addrsync::https {
namespace {

// The one backstop of the process, for the signal handler, which can reach nothing else: set
// while a RunBackstop is armed and read only by the handler.
std::atomic<const RunBackstop::Prepared*> armedReport{nullptr};  // NOLINT(*-non-const-global*)

constexpr int kSignal = SIGALRM;

// Appends `value` as `width` decimal digits.
char* digits(char* out, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "YYYY/MM/DD HH:MM:SS " of `seconds` since the epoch, in the civil calendar (days to date as
// Howard Hinnant's algorithm has it); no library call, as a signal handler needs.
std::size_t stamp(long long seconds, char* out) {
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long monthIndex = (5 * dayOfYear + 2) / 153;
  const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char* at = out;
  at = digits(at, static_cast<long>(year), 4);
  *at++ = '/';
  at = digits(at, static_cast<long>(month), 2);
  *at++ = '/';
  at = digits(at, static_cast<long>(day), 2);
  *at++ = ' ';
  at = digits(at, static_cast<long>(rest / 3600), 2);
  *at++ = ':';
  at = digits(at, static_cast<long>(rest / 60 % 60), 2);
  *at++ = ':';
  at = digits(at, static_cast<long>(rest % 60), 2);
  *at++ = ' ';
  return static_cast<std::size_t>(at - out);
}

void writeWhole(const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, length);
    if (written <= 0) return;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Only async-signal-safe calls: clock_gettime, write, _exit.
void onBackstop(int /*signal*/) {
  const RunBackstop::Prepared* report = armedReport.load();
  if (report == nullptr) return;
  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);
  std::array<char, 32> when{};
  const std::size_t length = stamp(now.tv_sec + report->utcOffsetSeconds, when.data());
  std::array<char, sizeof report->message + sizeof when> entry{};
  std::copy_n(when.data(), length, entry.data());
  std::copy_n(report->message.data(), report->length, entry.data() + length);
  writeWhole(entry.data(), length + report->length);
  ::_exit(1);
}

}  // namespace

RunBackstop::RunBackstop(long seconds, std::string_view report) {
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    for (Prepared& prepared : prepared_) prepared.utcOffsetSeconds = local.tm_gmtoff;
  }
  prepare(report);

  struct sigaction action {};
  action.sa_handler = onBackstop;
  sigemptyset(&action.sa_mask);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = kSignal;
  if (sigaction(kSignal, &action, nullptr) != 0 ||
      timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
    return;  // without a backstop the client's own limits still hold between events
  }
  armed_ = true;
  armedReport.store(&prepared_[current_]);
  itimerspec when{};
  when.it_value.tv_sec = seconds;
  armed_ = timer_settime(timer_, 0, &when, nullptr) == 0;
  if (!armed_) {
    armedReport.store(nullptr);
    (void)timer_delete(timer_);
  }
}

RunBackstop::~RunBackstop() {
  if (!armed_) return;
  (void)timer_delete(timer_);
  armedReport.store(nullptr);
}

void RunBackstop::prepare(std::string_view report) {
  // Written into the buffer the handler does not read, then handed over whole: the signal may
  // come on any thread, at any moment.
  Prepared& next = prepared_[1 - current_];
  const std::size_t length = std::min(report.size(), next.message.size() - 1);
  std::copy_n(report.data(), length, next.message.data());
  next.message[length] = '\n';
  next.length = length + 1;
  current_ = 1 - current_;
  if (armed_) armedReport.store(&next);
}

}  // namespace addrsync::https
