#pragma once

#include <string>

#include "exchange/fatal_report.hpp"
#include "failure.hpp"

namespace addrsync {

// The report message of the Failure that `action` throws, or "(no failure)".
template <typename Action>
std::string failureOf(Action&& action) {
  try {
    (void)action();
  } catch (const Failure& failure) {
    return reportMessage(failure, {});
  }
  return "(no failure)";
}

}  // namespace addrsync
