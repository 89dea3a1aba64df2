#include "dns_sync/pacer.hpp"

#include <algorithm>
#include <thread>

namespace addrsync {

Clock::duration Pacer::waitAt(Clock::time_point now) const {
  if (!nextTurn_ || *nextTurn_ <= now) return Clock::duration::zero();
  return *nextTurn_ - now;
}

void Pacer::answeredAt(Clock::time_point now) { nextTurn_ = now + rules_.spacing; }

bool Pacer::refusedAt(Clock::time_point now, std::size_t nth) {
  answeredAt(now);
  if (nth == 0 || nth > rules_.backOff.size()) return false;
  nextTurn_ = std::max(*nextTurn_, now + rules_.backOff[nth - 1]);
  return true;
}

void Pacer::waitTurn() {
  const Clock::time_point now = Clock::now();
  const Clock::duration wait = waitAt(now);
  if (wait <= Clock::duration::zero()) return;
  run_.postpone(wait);
  std::this_thread::sleep_until(now + wait);
}

}  // namespace addrsync
