#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace addrsync {

// The parts of a report: `lead`, then `quoted` (text that came from outside, such as an error
// page, which the report cuts to a readable length), then `tail`.
struct ReportParts {
  std::string lead;
  std::string quoted;
  std::string tail;
};

// What ends a run: thrown wherever a failure is met and reported once, by main, which makes all
// of it safe to show before writing it.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
  // With `redirectFrom`, `quoted` is a redirect's Location as received, and the report shows
  // where it points from that URL.
  explicit Failure(ReportParts parts, std::string redirectFrom = {})
      : std::runtime_error(parts.lead),
        quoted_(std::move(parts.quoted)),
        tail_(std::move(parts.tail)),
        redirectFrom_(std::move(redirectFrom)) {}

  [[nodiscard]] const char* lead() const noexcept { return what(); }
  [[nodiscard]] const std::string& quoted() const noexcept { return quoted_; }
  [[nodiscard]] const std::string& tail() const noexcept { return tail_; }
  [[nodiscard]] const std::string& redirectFrom() const noexcept { return redirectFrom_; }

 private:
  std::string quoted_;
  std::string tail_;
  std::string redirectFrom_;
};

}  // namespace addrsync
