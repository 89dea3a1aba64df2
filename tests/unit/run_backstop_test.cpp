#include "run_backstop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace addrsync {
namespace {

// Sets TZ for one test and puts the one before back.
class Zone {
 public:
  explicit Zone(const char* zone) {
    if (const char* before = std::getenv("TZ")) before_ = before;
    (void)setenv("TZ", zone, 1);
    tzset();
  }
  ~Zone() {
    if (before_.empty()) {
      (void)unsetenv("TZ");
    } else {
      (void)setenv("TZ", before_.c_str(), 1);
    }
    tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;
  Zone(Zone&&) = delete;
  Zone& operator=(Zone&&) = delete;

 private:
  std::string before_;
};

// The backstop's entry is stamped in the zone's own rules for the moment it fires: the calendar
// over the dates where one goes wrong (leap days, the turn of a year and of a century), summer
// time that begins or ends between arming and firing, and the leap seconds of right/ zones.
TEST(BackstopEntry, IsStampedInTheZonesRulesForTheMomentItFires) {
  struct Case {
    std::string zone;
    std::time_t when;
    std::string stamp;
  };
  const Case cases[] = {
      {"UTC0", 0, "1970/01/01 00:00:00"},
      {"UTC0", 951782399, "2000/02/28 23:59:59"},
      {"UTC0", 951782400, "2000/02/29 00:00:00"},
      {"UTC0", 951868800, "2000/03/01 00:00:00"},
      {"UTC0", 1709164800, "2024/02/29 00:00:00"},
      {"UTC0", 1740787200, "2025/03/01 00:00:00"},
      {"UTC0", 1798761599, "2026/12/31 23:59:59"},
      {"UTC0", 4107542400, "2100/03/01 00:00:00"},  // 2100 has no 29 February
      {"XST-5:30", 1798761600, "2027/01/01 05:30:00"},
      // Central European summer time begins at 01:00 UTC on 28 March 2027.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1806195599, "2027/03/28 01:59:59"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1806195600, "2027/03/28 03:00:00"},
      // And ends at 01:00 UTC on 31 October 2027.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1824944399, "2027/10/31 02:59:59"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1824944400, "2027/10/31 02:00:00"},
  };
  for (const auto& [zone, when, stamp] : cases) {
    const Zone set(zone.c_str());
    EXPECT_EQ(backstopEntry(when, "run time limit of 240 seconds reached"),
              stamp + " run time limit of 240 seconds reached\n")
        << zone << " " << when;
  }
  if (!std::filesystem::is_regular_file("/usr/share/zoneinfo/right/UTC")) {
    GTEST_SKIP() << "no right/UTC here (tzdata)";
  }
  const Zone set("right/UTC");
  // 27 leap seconds since 1972: the first second of 2027 in UTC is 23:59:33 on the clock that
  // counts them.
  EXPECT_EQ(backstopEntry(1798761600, "x"), "2026/12/31 23:59:33 x\n");
}

// A report of any length is kept whole, with one line break.
TEST(BackstopEntry, KeepsAReportOfAnyLengthWhole) {
  const Zone set("UTC0");
  const std::string report = "Post \"https://api.example/" + std::string(5000, 'd') + "\": late";
  EXPECT_EQ(backstopEntry(0, report), "1970/01/01 00:00:00 " + report + "\n");
}

}  // namespace
}  // namespace addrsync
