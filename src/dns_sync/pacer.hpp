#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/deadline.hpp"

// The provider's rate limit, kept by the program: its API allows one request a second per key,
// and its front refuses a request that comes sooner (or one it cannot serve now) before the API
// sees it.
namespace addrsync {

struct PacingRules {
  // A provider request starts at least this long after the previous provider answer ended: the
  // provider had received that request before it answered, so it sees the two at least this far
  // apart, however long the first took to connect.
  std::chrono::milliseconds spacing{0};
  // How long after a refused request's answer it is sent again, for the first, second, ...
  // refusal in a row: as many re-sends as entries.
  std::vector<std::chrono::milliseconds> backOff;
};

// The turns of one API key's requests (the run has one key). Its waits are on purpose, and
// come on top of the run limit: each moves the run's deadline back by as long as it lasts.
class Pacer {
 public:
  Pacer(PacingRules rules, RunLimit& run) : rules_(std::move(rules)), run_(run) {}

  // How long a request at `now` must wait for its turn.
  [[nodiscard]] Clock::duration waitAt(Clock::time_point now) const;
  // A request's answer ended at `now`, or the request failed then (it may have reached the
  // provider all the same).
  void answeredAt(Clock::time_point now);
  // The answer at `now` was the `nth` refusal in a row of one request (from 1): whether it is
  // sent again, and if so, its next turn is the back-off after `now`.
  [[nodiscard]] bool refusedAt(Clock::time_point now, std::size_t nth);

  // Waits for the next request's turn; the run's deadline moves back first by as long.
  void waitTurn();

 private:
  PacingRules rules_;
  RunLimit& run_;
  std::optional<Clock::time_point> nextTurn_;  // none before the first answer
};

}  // namespace addrsync
