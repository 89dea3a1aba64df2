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

// What the report does with its parts besides making them safe.
struct Quoting {
  // Tabs and line breaks kept in all three parts, as the status report's form has them (it
  // spans lines and quotes the body as it came). Every other report is one line whatever text
  // from outside it holds, so that none can forge a stamped entry of its own in a log.
  bool keepsLineBreaks = false;
  // When set, `quoted` is a redirect's Location as received, and the report shows where it
  // points from this URL.
  std::string redirectFrom;
};

// The one exception type. It is thrown wherever a failure is met and ends the run; main reports
// it once, and makes all of it safe to show before writing it.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
  explicit Failure(ReportParts parts, Quoting quoting = {})
      : std::runtime_error(parts.lead),
        quoted_(std::move(parts.quoted)),
        tail_(std::move(parts.tail)),
        quoting_(std::move(quoting)) {}

  [[nodiscard]] const char* lead() const noexcept { return what(); }
  [[nodiscard]] const std::string& quoted() const noexcept { return quoted_; }
  [[nodiscard]] const std::string& tail() const noexcept { return tail_; }
  [[nodiscard]] const Quoting& quoting() const noexcept { return quoting_; }

 private:
  std::string quoted_;
  std::string tail_;
  Quoting quoting_;
};

}  // namespace addrsync
