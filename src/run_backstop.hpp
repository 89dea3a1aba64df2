#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.hpp"

// The run limit is kept by the client between network events and by the trust store between
// certificates; a library call that holds on past it (a lookup, a decode, a blocking system call)
// is ended by this: one timer for the run, set a margin after the run's deadline and moved with
// it, whose signal handler writes the report prepared for the request in flight, stamped with
// the moment it was set to fire, and ends the process with status 1.
namespace addrsync {

class RunBackstop final : public RunFollower {
 public:
  // Unblocks SIGALRM, installs the handler and arms the timer `margin` after `deadline`;
  // `report` is the message until the first nowDoing(). Without a timer (none could be made)
  // the run's own limits still hold between events.
  RunBackstop(Clock::time_point deadline, Clock::duration margin, std::string_view report);
  ~RunBackstop() override;

  RunBackstop(const RunBackstop&) = delete;
  RunBackstop& operator=(const RunBackstop&) = delete;
  RunBackstop(RunBackstop&&) = delete;
  RunBackstop& operator=(RunBackstop&&) = delete;

  // The timer follows the run's deadline.
  void deadlineMoved(Clock::time_point at) override;
  // The report written if the timer goes off from now on.
  void nowDoing(std::string_view report) override;

 private:
  // Makes the entry for the firing moment in the slot the handler does not read, then hands it
  // over whole: the signal may come on any thread, at any moment.
  void prepare();
  // Sets the timer to go off at `fires_`.
  void setTimer();

  std::string report_;
  Clock::duration margin_;
  Clock::time_point fires_;
  std::array<std::string, 2> entries_;  // the two slots the handler may read
  std::size_t current_ = 0;             // the one the handler reads
  timer_t timer_{};
  bool armed_ = false;
};

// The report entry of a backstop that fires at `when` on the wall clock: `report` stamped in
// local time as any report is, a line break added.
std::string backstopEntry(std::time_t when, std::string_view report);

// Why the local time zone cannot be read without the risk of waiting for ever, if it cannot:
// TZ (or /etc/localtime) names a file that is neither a regular file nor a directory, such as a
// FIFO or a device, which opening or reading could hold up.
std::optional<std::string> unsafeTimeZone();

}  // namespace addrsync
