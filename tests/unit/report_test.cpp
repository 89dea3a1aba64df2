#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchange/exchange.hpp"
#include "failure_of.hpp"

namespace addrsync {
namespace {

using namespace std::string_literals;

TEST(FormatReport, StampsWithLocalDateAndTimeAndEndsWithOneLineBreak) {
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 5;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 9;
  EXPECT_EQ(formatReport(when, "open .env: No such file or directory"),
            "2026/01/05 03:04:09 open .env: No such file or directory\n");
  EXPECT_EQ(formatReport(when, "two\nlines\n"), "2026/01/05 03:04:09 two\nlines\n");
  EXPECT_EQ(formatReport(when, "ends\n\n"), "2026/01/05 03:04:09 ends\n\n");
}

// Report stamps past 2038-01-19 03:14:07 UTC need a 64-bit time_t, which 32-bit targets (armhf)
// get from _TIME_BITS=64. Converted in a zone away from UTC, with localtime_r as the report is.
TEST(FormatReport, StampsLocalTimesPastThe32BitTimeRange) {
  static_assert(sizeof(std::time_t) >= 8, "time_t must hold times past 2038");
  const char* const previous = std::getenv("TZ");
  const std::optional<std::string> saved =
      previous == nullptr ? std::nullopt : std::optional<std::string>(previous);
  ASSERT_EQ(setenv("TZ", "XST-5:30", 1), 0);
  tzset();
  const std::pair<std::time_t, std::string> cases[] = {
      {2147483647, "2038/01/19 08:44:07 x\n"},  // the last second of a 32-bit time_t
      {2147483648, "2038/01/19 08:44:08 x\n"},
      {2148595200, "2038/02/01 05:30:00 x\n"},
      {4294967296, "2106/02/07 11:58:16 x\n"},  // past an unsigned 32-bit count as well
  };
  for (const auto& [when, report] : cases) {
    std::tm local{};
    ASSERT_NE(localtime_r(&when, &local), nullptr) << when;
    EXPECT_EQ(formatReport(local, "x"), report) << when;
  }
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

Failure quoting(std::string lead, std::string quoted, std::string tail,
                bool keepsLineBreaks = false) {
  return Failure(
      ReportParts{.lead = std::move(lead), .quoted = std::move(quoted), .tail = std::move(tail)},
      Quoting{.keepsLineBreaks = keepsLineBreaks, .redirectFrom = {}});
}

TEST(ReportMessage, RedactsSecretsAndLoginsCutsQuotedTextAndEscapesControls) {
  const std::vector<std::string> secrets = {"sk1_SECRET", "pk1_KEY", "pk1_KEY_long", "", "pw"};
  const std::string big = std::string(4095, 'x') + "\u00e9" + "tail";  // é spans the cut
  const std::pair<Failure, std::string> cases[] = {
      {quoting("lead: ", R"({"apikey":"pk1_KEY","secretapikey":"sk1_SECRET"})", "\n", true),
       R"(lead: {"apikey":"[redacted]","secretapikey":"[redacted]"})"
       "\n"},
      {Failure("pk1_KEY_long and pk1_KEYpk1_KEY"), "[redacted] and [redacted][redacted]"},
      {quoting("", std::string(4096, 'y'), ""), std::string(4096, 'y')},
      {quoting("", std::string(4097, 'y'), "!"),
       std::string(4096, 'y') + " \u2026 (1 more bytes)!"},
      {quoting("", big, ""), std::string(4095, 'x') + " \u2026 (6 more bytes)"},
      {quoting("", "esc\x1b[31m nul\0 cr\r crlf\r\n tab\t del\x7f bad\xff\xc3 ok\u00e9\u2028"s, "",
               true),
       "esc\\x1b[31m nul\\x00 cr\\x0d crlf\r\n tab\t del\\x7f bad\\xff\\xc3 ok\u00e9\u2028"},
      {Failure(R"(Unsupported proxy syntax in 'http://user:pr0xy@127.0.0.1:9')"),
       R"(Unsupported proxy syntax in 'http://127.0.0.1:9')"},
      {Failure(R"(Get "https://a:b@host/p@q": x)"), R"(Get "https://host/p@q": x)"},
      // A URL in a JSON answer, its slashes (and any other character) escaped.
      {Failure(R"(upstream https:\/\/svc:Sup3rS3cret@backend.example\/v1 failed)"),
       R"(upstream https:\/\/backend.example\/v1 failed)"},
      {Failure(R"(a https:\u002f\u002Fu:p@h\u002fv b http:/\/u@h/ c http\u003a\//u:p\u0040h\/)"),
       R"(a https:\u002f\u002Fh\u002fv b http:/\/h/ c http\u003a\//h\/)"},
      {Failure(R"(ends at a quote https:\/\/host\" not at a@b)"),
       R"(ends at a quote https:\/\/host\" not at a@b)"},
      {Failure("short pw, and a key in a [redacted] mark"),
       "short [redacted], and a key in a [redacted] mark"},
  };
  for (const auto& [failure, message] : cases) {
    EXPECT_EQ(reportMessage(failure, secrets), message) << failure.lead();
  }
}

// A report is one line, whatever its parts hold (a record id from the provider in the lead, an
// answer quoted, a library's text), so that nothing in it forges a stamped entry of a log; only
// the status report keeps the line breaks its form has. Secrets go before the breaks are escaped.
TEST(ReportMessage, IsOneLineButForTheStatusReport) {
  const std::vector<std::string> secrets = {"pk1_K\nEY"};
  const std::string forged = "7\n2027/01/01 00:00:00 UPDATED all records";
  const std::pair<Failure, std::string> cases[] = {
      {quoting("edit example.com record " + forged + ": the provider answered ", "ERROR: x", ""),
       "edit example.com record 7\\x0a2027/01/01 00:00:00 UPDATED all records: the provider "
       "answered ERROR: x"},
      {quoting("edit example.com record 7: not confirmed: \"",
               "<html>\r\n\t<p>pk1_K\nEY</p>\n2027/01/01 00:00:00 UPDATED all\n", "\""),
       "edit example.com record 7: not confirmed: \"<html>\\x0d\\x0a\\x09<p>[redacted]</p>\\x0a"
       "2027/01/01 00:00:00 UPDATED all\\x0a\""},
      {Failure("Post \"https://h/\": reason\r\nid pk1_K\\nEY pk1_K\nEY\tend"),
       R"(Post "https://h/": reason\x0d\x0aid [redacted] [redacted]\x09end)"},
      {quoting("Response failed with status code: 503 and\nbody: ", "a\tpk1_K\nEY\r\nb\n", "\n",
               true),
       "Response failed with status code: 503 and\nbody: a\t[redacted]\r\nb\n\n"},
  };
  for (const auto& [failure, message] : cases) {
    EXPECT_EQ(reportMessage(failure, secrets), message) << failure.lead();
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

std::string more(std::size_t bytes) { return " \u2026 (" + std::to_string(bytes) + " more bytes)"; }

// The cut counts the answer's own bytes, whatever redaction makes of them; a secret is hidden in
// every spelling and never shown in part, at the cut or where secrets overlap.
TEST(ReportMessage, CutsTheAnswersOwnBytesAndRedactsEverySpellingOfASecret) {
  const std::vector<std::string> secrets = {
      "pk1_ab/cd", "pk1_\u00e9t\u00e9", "sk1_S", "sk1_SECRET", "cd/ef", "q\"\\\t\U0001F600\xff"};
  const std::string a4080(4080, 'a');
  const std::string link = "<li><a href=\"https://user@host/page\">page</a></li>\n";
  const std::string links = repeated(link, std::size_t{2} * 1024 * 1024 / link.size());
  const std::string schemes = repeated("://", std::size_t{1024} * 1024 / 3);
  const std::vector<std::pair<Failure, std::string>> cases = {
      // Exactly the limit: shown whole, however much longer the marks make it.
      {quoting("", repeated("sk1_S" + std::string(400, '.'), 10) + std::string(46, 'z'), ""),
       repeated("[redacted]" + std::string(400, '.'), 10) + std::string(46, 'z')},
      {quoting("", std::string(4097, 'y'), ""), std::string(4096, 'y') + more(1)},
      // A secret across the cut is hidden whole; the count starts after it.
      {quoting("", std::string(4093, 'a') + "sk1_S" + std::string(10, 'b'), ""),
       std::string(4093, 'a') + "[redacted]" + more(10)},
      {quoting("", std::string(4090, 'a') + "pk1_\\u00e9t\\u00E9c", ""),
       std::string(4090, 'a') + "[redacted]" + more(1)},
      // One that starts right after it is not shown at all.
      {quoting("", std::string(4096, 'a') + "sk1_S" + "b", ""), std::string(4096, 'a') + more(6)},
      {quoting("", std::string(4095, 'a') + "\u00e9b", ""), std::string(4095, 'a') + more(3)},
      // A login across the cut goes; so does an authority still open past all that is read.
      {quoting("", a4080 + "https://user:password@host/" + std::string(100, 'b'), ""),
       a4080 + "https://" + more(111)},
      {quoting("", a4080 + "https://" + std::string(300, 'u') + "@h", ""),
       a4080 + "https://" + more(294)},
      // Pages that made the report cost minutes: only what is shown is looked at.
      {quoting("", links, "", true),
       repeated("<li><a href=\"https://host/page\">page</a></li>\n", 80) + "<li><a href=\"htt" +
           more(links.size() - 4096)},
      {quoting("ERROR: ", schemes, ""),
       "ERROR: " + schemes.substr(0, 4096) + more(schemes.size() - 4096)},
      // Spellings of JSON encoders: escaped "/", \u escapes in either case, short escapes,
      // surrogate pairs, and U+FFFD for a byte that is not UTF-8, as the request body sends it.
      {Failure(
           R"(a pk1_ab\/cd b \u0070k1_ab/cd c \u0070\u006B\u0031\u005f\u0061\u0062\u002F\u0063\u0064)"),
       "a [redacted] b [redacted] c [redacted]"},
      {Failure("\u00e9 pk1_\\u00e9t\\u00e9 pk1_\u00e9t\\u00C9 pk1_\u00e9t\u00e9"),
       "\u00e9 [redacted] pk1_\u00e9t\\u00C9 [redacted]"},
      {Failure(R"(q\"\\\t\ud83d\ude00\ufffd q\u0022\u005C\u0009\uD83D\uDE00\uFFFD)"),
       "[redacted] [redacted]"},
      {Failure("q\"\\\t\U0001F600\xff q\"\\\t\U0001F600\uFFFD"), "[redacted] [redacted]"},
      {Failure(R"(q\"\\\t\ud83d\ufffd pk1_ab/cx)"), R"(q\"\\\t\ud83d\ufffd pk1_ab/cx)"},
      // Secrets that contain or overlap each other leave nothing of either.
      {Failure("sk1_SECRET sk1_S x pk1_ab/cd/ef y pk1_ab\\/cd\\/ef"),
       "[redacted] [redacted] x [redacted] y [redacted]"},
      // C1 controls, as valid UTF-8, are written as their bytes; U+00A0 is printable.
      {Failure("csi\u009b2J nel\u0085 ri\u008d nbsp\u00a0"),
       "csi\\xc2\\x9b2J nel\\xc2\\x85 ri\\xc2\\x8d nbsp\u00a0"},
  };
  for (const auto& [failure, message] : cases) {
    EXPECT_EQ(reportMessage(failure, secrets), message)
        << std::string(failure.lead()).substr(0, 80) << failure.quoted().substr(0, 80);
  }
}

// One row per redaction rule, each with a case that shows it alone.
TEST(ReportMessage, HidesEachSpellingAndKeepsWhatIsNoLogin) {
  struct Case {
    const char* rule;
    std::vector<std::string> secrets;
    Failure failure;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"(JSON's \b, \f, \n and \r escapes)",
       {"a\b\f\n\rz"},
       Failure(R"(x a\b\f\n\rz y a\u0008\f\u000A\rz)"),
       "x [redacted] y [redacted]"},
      {"the longest of spellings of different lengths: no stray backslash",
       {"pw\\"},
       Failure(R"(x pw\\ y pw\u005c z)"),
       "x [redacted] y [redacted] z"},
      {"a secret that begins with a byte that is not UTF-8, quoted as U+FFFD",
       {"\xffsk1"},
       Failure("x \uFFFDsk1 y \\ufffdsk1 z \xffsk1"),
       "x [redacted] y [redacted] z [redacted]"},
      {"a login ends at the last @ of the authority",
       {},
       Failure("Get \"https://us@er:pw@host/a@b\": x"),
       "Get \"https://host/a@b\": x"},
      {"a quote ends an authority: no login",
       {},
       Failure("proxy 'https://host'@x and \"https://h\"@y"),
       "proxy 'https://host'@x and \"https://h\"@y"},
      {"an authority still open where the whole text ends holds no login",
       {},
       quoting("see https://status.example", "or https://status.example", ""),
       "see https://status.exampleor https://status.example"},
      {"percent-encoded as a URL spells it, hex digits of either case",
       {"pk1_adv4 key#7x"},
       Failure("a https://h/login?k=pk1_adv4%20key%237x b /k/pk1_adv4%20%6Bey%237x c "
               "%70%6b%31%5F%61%64%76%34%20%6B%65%79%23%37%78"),
       "a https://h/login?k=[redacted] b /k/[redacted] c [redacted]"},
      {"partly encoded: the reserved characters alone, a space in a query as +",
       {"k y#/\u00e9"},
       Failure("a ?k=k+y%23/%C3%A9 b /k%20y#%2f\u00e9 c k%20y%23%2F%c3%a9 d k y#/%C3"),
       "a ?k=[redacted] b /[redacted] c [redacted] d k y#/%C3"},
      {"a byte that is not UTF-8, percent-encoded as itself or as U+FFFD",
       {"s\xff"},
       Failure("s%FF s%ef%bf%bd s%fe"),
       "[redacted] [redacted] s%fe"},
      {"U+009F, the last of the C1 controls",
       {},
       Failure("apc\u009f end\u009e nbsp\u00a0"),
       "apc\\xc2\\x9f end\\xc2\\x9e nbsp\u00a0"},
      {"the tail, as the lead",
       {"sk1_SECRET"},
       quoting("lead sk1_SECRET ", "quoted sk1_SECRET", " tail sk1_SECRET https://u:p@h/"),
       "lead [redacted] quoted [redacted] tail [redacted] https://h/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reportMessage(c.failure, c.secrets), c.message) << c.rule;
  }
}

}  // namespace
}  // namespace addrsync
