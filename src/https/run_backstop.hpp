#pragma once

#include <array>
#include <ctime>
#include <string_view>

// The run limit is enforced by the client between network events and by the trust store between
// certificates; a library call that holds on past it (a lookup, a decode, a blocking system call)
// is ended by this: a timer a few seconds after the limit whose signal handler writes the report
// prepared for the request in flight, stamped in local time, and ends the process with status 1.
namespace addrsync::https {

class RunBackstop {
 public:
  // Arms the timer to go off `seconds` from now; `report` is the message until the first
  // prepare().
  RunBackstop(long seconds, std::string_view report);
  ~RunBackstop();

  RunBackstop(const RunBackstop&) = delete;
  RunBackstop& operator=(const RunBackstop&) = delete;
  RunBackstop(RunBackstop&&) = delete;
  RunBackstop& operator=(RunBackstop&&) = delete;

  // The message written if the timer goes off from now on (cut to the buffer, a line break
  // added).
  void prepare(std::string_view report);

  // What the handler reads: the message, and the local zone's offset from UTC at the start.
  struct Prepared {
    std::array<char, 1024> message{};
    std::size_t length = 0;
    long utcOffsetSeconds = 0;
  };

 private:
  std::array<Prepared, 2> prepared_{};
  std::size_t current_ = 0;  // the one the handler reads
  timer_t timer_{};
  bool armed_ = false;
};

}  // namespace addrsync::https
