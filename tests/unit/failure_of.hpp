#pragma once

#include <string>

#include "base/failure.hpp"
#include "exchange/exchange.hpp"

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
