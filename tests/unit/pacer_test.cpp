#include "dns_sync/pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/deadline.hpp"

namespace addrsync {
namespace {

using std::chrono::milliseconds;

// Records where the run's deadline was moved to.
class Moves final : public RunFollower {
 public:
  void deadlineMoved(Clock::time_point at) override { seen_.push_back(at); }
  void nowDoing(std::string_view /*reportPastLimit*/) override {}
  [[nodiscard]] const std::vector<Clock::time_point>& seen() const { return seen_; }

 private:
  std::vector<Clock::time_point> seen_;
};

constexpr Clock::time_point kStart{std::chrono::hours(1000)};

// The turns the pacer gives, on a clock of the test's own: one spacing after each answer, the
// back-off after each refusal in a row (never less than the spacing), as many re-sends as
// back-offs.
TEST(Pacer, GivesTurnsOneSpacingAfterEachAnswerAndTheBackOffAfterARefusal) {
  RunLimit run(std::chrono::seconds(240), kStart);
  Pacer pacer({.spacing = milliseconds(1000),
               .backOff = {milliseconds(500), milliseconds(20000), milliseconds(30000)}},
              run);
  EXPECT_EQ(pacer.waitAt(kStart), Clock::duration::zero()) << "the first request waits for none";
  pacer.answeredAt(kStart);
  EXPECT_EQ(pacer.waitAt(kStart), milliseconds(1000));
  EXPECT_EQ(pacer.waitAt(kStart + milliseconds(400)), milliseconds(600));
  EXPECT_EQ(pacer.waitAt(kStart + milliseconds(1000)), Clock::duration::zero());
  EXPECT_EQ(pacer.waitAt(kStart + milliseconds(5000)), Clock::duration::zero());

  const struct {
    std::size_t nth;
    bool sentAgain;
    milliseconds wait;
  } refusals[] = {
      {1, true, milliseconds(1000)},  // a back-off shorter than the spacing: the spacing
      {2, true, milliseconds(20000)},
      {3, true, milliseconds(30000)},
      {4, false, milliseconds(1000)},  // no re-send left: the next request keeps the spacing
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(pacer.refusedAt(kStart, refusal.nth), refusal.sentAgain) << refusal.nth;
    EXPECT_EQ(pacer.waitAt(kStart), refusal.wait) << refusal.nth;
  }
  pacer.answeredAt(kStart + milliseconds(7));
  EXPECT_EQ(pacer.waitAt(kStart + milliseconds(7)), milliseconds(1000))
      << "an answer ends a back-off";
}

// A wait for the turn moves the run's deadline back by as long, before it begins, so that it
// does not count against the run limit; no wait, no move.
TEST(Pacer, WaitForTheTurnMovesTheRunsDeadlineBackByAsLong) {
  Moves moves;
  const Clock::time_point start = Clock::now();
  RunLimit run(std::chrono::seconds(240), start, &moves);
  Pacer pacer({.spacing = milliseconds(30), .backOff = {}}, run);
  pacer.waitTurn();
  EXPECT_TRUE(moves.seen().empty());
  EXPECT_EQ(run.deadline().at, start + std::chrono::seconds(240));

  const Clock::time_point answered = Clock::now();
  pacer.answeredAt(answered);
  pacer.waitTurn();
  EXPECT_GE(Clock::now(), answered + milliseconds(30));
  const Clock::duration moved = run.deadline().at - (start + std::chrono::seconds(240));
  EXPECT_GT(moved, Clock::duration::zero());
  EXPECT_LE(moved, milliseconds(30));
  ASSERT_EQ(moves.seen().size(), 1U);
  EXPECT_EQ(moves.seen().front(), run.deadline().at);
  EXPECT_EQ(run.deadline().limit, Limit::run);
}

// Only what the earlier of two deadlines says counts, and it keeps its limit.
TEST(Deadline, EarliestKeepsTheLimitOfTheEarlierOne) {
  const Deadline handshake{.at = kStart + std::chrono::seconds(10), .limit = Limit::handshake};
  const Deadline run{.at = kStart + std::chrono::seconds(8), .limit = Limit::run};
  EXPECT_EQ(earliest(handshake, run).limit, Limit::run);
  EXPECT_EQ(earliest(run, handshake).limit, Limit::run);
  EXPECT_EQ(earliest(handshake, {.at = handshake.at, .limit = Limit::run}).limit, Limit::handshake);
  EXPECT_FALSE(passed(run, run.at - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(passed(run, run.at));
  // Rounded up: a library told this many milliseconds stops at the deadline or later.
  EXPECT_EQ(left(run, run.at - std::chrono::microseconds(1500)), milliseconds(2));
  EXPECT_EQ(left(run, run.at), milliseconds(0));
}

}  // namespace
}  // namespace addrsync
