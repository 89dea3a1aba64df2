#include "https/run_backstop.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/file.hpp"

namespace addrsync::https {
namespace {

// The one backstop of the process, for the signal handler, which can reach nothing else: set
// while a RunBackstop is armed and read only by the handler.
std::atomic<const RunBackstop::Prepared*> armedReport{nullptr};  // NOLINT(*-non-const-global*)

constexpr int kSignal = SIGALRM;

using Stamp = std::array<char, 20>;  // "YYYY/MM/DD HH:MM:SS "

// Writes `value` as decimal digits into `stamp` from byte `at` up to byte `end`.
void putDigits(Stamp& stamp, std::size_t at, std::size_t end, long long value) {
  for (std::size_t i = end; i > at; --i) {
    stamp.at(i - 1) = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The stamp of `seconds` since the epoch in the civil calendar (days to date as Howard Hinnant's
// algorithm has it): no library call, as a signal handler needs.
Stamp stampOf(long long seconds) {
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
  Stamp stamp{};
  for (const auto& [at, separator] :
       {std::pair{4, '/'}, {7, '/'}, {10, ' '}, {13, ':'}, {16, ':'}, {19, ' '}}) {
    stamp.at(static_cast<std::size_t>(at)) = separator;
  }
  putDigits(stamp, 0, 4, year);
  putDigits(stamp, 5, 7, month);
  putDigits(stamp, 8, 10, day);
  putDigits(stamp, 11, 13, rest / 3600);
  putDigits(stamp, 14, 16, rest / 60 % 60);
  putDigits(stamp, 17, 19, rest % 60);
  return stamp;
}

// Only async-signal-safe calls: clock_gettime, write (writeAll), _exit.
void onBackstop(int /*signal*/) {
  const RunBackstop::Prepared* report = armedReport.load();
  if (report == nullptr) return;
  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);
  const Stamp stamp = stampOf(static_cast<long long>(now.tv_sec) + report->utcOffsetSeconds);
  std::array<char, sizeof stamp + sizeof report->message> entry{};
  std::copy(stamp.begin(), stamp.end(), entry.begin());
  std::copy_n(report->message.begin(), report->length, entry.begin() + stamp.size());
  writeAll(STDERR_FILENO, std::string_view(entry.data(), stamp.size() + report->length));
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
  armedReport.store(&prepared_.at(current_));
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
  Prepared& next = prepared_.at(1 - current_);
  const std::size_t length = std::min(report.size(), next.message.size() - 1);
  std::copy_n(report.data(), length, next.message.data());
  next.message.at(length) = '\n';
  next.length = length + 1;
  current_ = 1 - current_;
  if (armed_) armedReport.store(&next);
}

}  // namespace addrsync::https
