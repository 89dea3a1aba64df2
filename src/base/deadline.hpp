#pragma once

#include <chrono>
#include <string_view>

// The run's time: each limit one value, a deadline that knows which limit set it, and the run's
// own deadline, which main makes and hands down.
namespace addrsync {

using Clock = std::chrono::steady_clock;

// The limits a request or the run can reach.
enum class Limit { connect, handshake, idle, run };

// A moment by which something must be done, and the limit that set it: whoever meets it knows
// which limit that was.
struct Deadline {
  Clock::time_point at;
  Limit limit = Limit::run;
};

inline bool passed(const Deadline& deadline, Clock::time_point now) { return now >= deadline.at; }

// What is left of `deadline` at `now`, in whole milliseconds rounded up: a library told to stop
// after that long stops at the deadline or after it, never before.
inline std::chrono::milliseconds left(const Deadline& deadline, Clock::time_point now) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline.at - now);
}

// The earlier of two deadlines (as OpenSSH's ptimeout keeps the earliest of several); on a tie,
// the first.
inline Deadline earliest(const Deadline& first, const Deadline& second) {
  return second.at < first.at ? second : first;
}

// What follows the run's deadline from outside the run's own work: main's backstop.
class RunFollower {
 public:
  RunFollower() = default;
  virtual ~RunFollower() = default;
  RunFollower(const RunFollower&) = delete;
  RunFollower& operator=(const RunFollower&) = delete;
  RunFollower(RunFollower&&) = delete;
  RunFollower& operator=(RunFollower&&) = delete;

  // The run's deadline is now `at`.
  virtual void deadlineMoved(Clock::time_point at) = 0;
  // The report to make if the run limit ends what the run does from now on.
  virtual void nowDoing(std::string_view reportPastLimit) = 0;
};

// The run limit, counted over the run's own work. A wait the run makes on purpose (the
// provider's spacing, a back-off after a refusal) moves the deadline back by as long as it
// lasts, so that only the work counts against the limit.
class RunLimit {
 public:
  RunLimit(std::chrono::seconds limit, Clock::time_point start, RunFollower* follower = nullptr)
      : limit_(limit), at_(start + limit), follower_(follower) {}

  [[nodiscard]] Deadline deadline() const { return {.at = at_, .limit = Limit::run}; }
  [[nodiscard]] std::chrono::seconds limit() const { return limit_; }

  // The run is about to wait `wait` on purpose: the deadline moves back by as much, before the
  // wait begins.
  void postpone(Clock::duration wait) {
    if (wait <= Clock::duration::zero()) return;
    at_ += wait;
    if (follower_ != nullptr) follower_->deadlineMoved(at_);
  }

  // Tells the follower what the run does now (see RunFollower::nowDoing).
  void nowDoing(std::string_view reportPastLimit) const {
    if (follower_ != nullptr) follower_->nowDoing(reportPastLimit);
  }

 private:
  std::chrono::seconds limit_;
  Clock::time_point at_;
  RunFollower* follower_;
};

}  // namespace addrsync
