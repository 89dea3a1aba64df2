/*
 * Holds the streaming JSON reader to the verdicts of nlohmann/json by giving both the same bytes.
 * Under the strict rules the two must agree on acceptance and, on refusal, on the whole message,
 * position included. Where both accept, the strict and lenient rules must also report the same
 * events, which a handler writes down as plain strings. The remaining tests pin the order of those
 * events, what arrives when no string is wanted, and where the lenient rules give way and where
 * they do not.
 */
#include "base/json_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_tree.hpp"
#include "failure_of.hpp"

namespace addrsync {
namespace {

using namespace std::string_literals;

// Writes down what it is told, wanting every string or none.
class Recorder final : public JsonHandler {
 public:
  // With false, names arrive as empty strings and string values without text, so a test can see
  // what the reader holds back.
  explicit Recorder(bool wantsAll = true) : wantsAll_(wantsAll) {}
  bool wants(bool /*isName*/) override { return wantsAll_; }
  void name(std::string name) override { events_.push_back("name " + name); }
  void value(JsonKind kind, std::optional<std::string> text) override {
    // A number comes without text even when all strings are wanted: `[1]` is written as "array",
    // "number", "end". Two equal recordings therefore say nothing about the values of their
    // numbers.
    events_.push_back(std::string(jsonKindName(kind)) + (text ? " " + *text : ""));
  }
  void end() override { events_.emplace_back("end"); }

  [[nodiscard]] const std::vector<std::string>& events() const { return events_; }

 private:
  bool wantsAll_;
  std::vector<std::string> events_;
};

// What the tree reader (nlohmann/json, with the NUL check of parseJsonObject) says of `bytes`.
std::string treeReaderVerdict(const std::string& bytes) {
  try {
    // When the parser itself refuses bytes that also hold a NUL, as in `[tr\0e]`, its message
    // stands and the NUL check is not reached.
    const nlohmann::json document = nlohmann::json::parse(bytes);
    refuseNulBytes(bytes);
  } catch (const nlohmann::json::exception& error) {
    return jsonErrorText(error);
  }
  // The same text failureOf gives, so that two acceptances compare equal.
  return "(no failure)";
}

// What the streaming reader, by the strict rules, says of `bytes`, in the same words.
std::string streamReaderVerdict(const std::string& bytes) {
  // Wanting no strings must not loosen the reading: bad escapes and broken UTF-8 inside a string
  // have to be refused here too.
  Recorder nothingWanted(false);
  return failureOf([&] {
    readJson(bytes, nothingWanted, JsonRules::strict);
    return 0;
  });
}

// Half-way between the largest double and 2^1024: it rounds to infinity, one less does not.
constexpr std::string_view kHalfway =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775"
    "8720709633028641669288791094655554785194040263065748867150582068190890200070838367627385484581"
    "7711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699"
    "508093042880177904174497792";

TEST(ReadJson, RefusesWhatTheTreeReaderRefusesAtTheSamePlaceInItsWords) {
  const std::string halfway(kHalfway);
  // The last digit goes from 2 to 1, which gives the largest integer that still rounds down to a
  // finite double.
  const std::string belowHalfway = halfway.substr(0, halfway.size() - 1) + "1";
  // Several numbers hide their size behind the exponent. With its 309 digits, "0." + halfway +
  // "e309" is exactly halfway and overflows, while "0.0000" + belowHalfway + "E+313" is
  // belowHalfway again and is taken. Likewise 1000 zeros and a 1 after the point make 10^-1001, so
  // e1320 gives 10^319, too large, and e1000 gives just 0.1.
  const std::string cases[] = {
      "",
      " \n\t\r ",
      "{}",
      R"({"a":[1,-2,3.5e-7,true,false,null,"x"]})",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      "\xEF{}",
      "\xEF\xBB\xBF",
      "{\"a\" 1}",
      "{\"a\" 1\n}",  // the position of the number ahead of a line break
      "{\"a\":1\n\n x",
      "[1,]",
      "[1 2]",
      "[1\n,\n2\n\n",
      "{,}",
      "{\"a\":1,}",
      R"({"a":1 "b":2})",
      "{1:2}",
      "{\"a\"}",
      "{\"a\":}",
      "]",
      "}",
      ":",
      ",",
      "tru",
      "true false",
      "nul",
      "fals\n",
      "x",
      "01",
      "-",
      "-x",
      "1.",
      "1.e3",
      "1e",
      "1e+",
      "1E-x",
      "-0.0e+0",
      "1e309",
      "-1e309",
      "[1, 1e999, x]",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.797693134862315807e308",
      halfway,
      belowHalfway,
      "-" + halfway + ".0e0",
      halfway + "." + std::string(1000, '0') + "1",  // beyond the digits that are kept
      belowHalfway + "." + std::string(1000, '9'),
      "0." + halfway + "e309",
      "0.0000" + belowHalfway + "E+313",
      "0." + std::string(1000, '0') + "1e1320",
      "0." + std::string(1000, '0') + "1e1000",
      std::string(400, '9'),
      "12345678901234567890123",
      "\"abc",
      R"("a\x")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\ud83d.")",
      R"("\ud83d\x")",
      R"("\ud83d\u0041")",
      R"("\ud83d\ude00")",
      R"("\udc00")",
      R"("\ud83d\uZZZZ")",
      "\"a\x01\"",
      "\"a\x1f\"",
      "\"\b\"",
      "\"\t\"",
      "\"\n\"",
      "\"\f\"",
      "\"\r\"",
      "\"a\x7f\"",
      "\"\x80\"",
      "\"\xc1\xbf\"",
      "\"\xc2\"",
      "\"\xc2\x7f\"",
      "\"\xe0\x9f\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xef\xbf\xbf\"",
      "\"\xf0\x8f\xbf\xbf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\"",
      "\"\xf3\xbf\xbf\xbf\"",
      "\"\xe2\x82\"",
      "\0"s,
      "{}\0{"s,
      "{} \n\0 x"s,
      "12\0"s,
      "{\"a\":\0}"s,
      "{\"a\":\"\0\"}"s,
      "[tr\0e]"s,
      R"("\u0000")",
  };
  for (const std::string& input : cases) {
    EXPECT_EQ(streamReaderVerdict(input), treeReaderVerdict(input)) << input;
    // What the strict rules take, the lenient rules take alike.
    if (treeReaderVerdict(input) == "(no failure)") {
      Recorder strict;
      Recorder lenient;
      readJson(input, strict, JsonRules::strict);
      readJson(input, lenient, JsonRules::lenient);
      EXPECT_EQ(lenient.events(), strict.events()) << input;
    }
  }
}

// A negative exponent makes a number small, never large: every number that underflows reads
// as the tree reader reads it (as 0 or a subnormal), whatever its digits and however long its
// exponent.
TEST(ReadJson, ReadsANumberThatUnderflowsAsTheTreeReaderDoes) {
  const std::string halfway(kHalfway);
  // The long mantissas show that size before the exponent does not count: halfway alone overflows,
  // yet with e-1 it is about 1.8e307 and must be taken.
  const std::string mantissas[] = {
      "1", "-1", "9.99", "0.5", "-0.000001", halfway, halfway + "." + std::string(900, '9')};
  // Around e-324 the results differ in kind: 1e-324 rounds to 0, 9.99e-324 to a subnormal. The
  // last exponent is too long for a 64-bit integer, and e-00000999 has leading zeros that must not
  // count as size.
  const std::string exponents[] = {"e-1",
                                   "E-2",
                                   "e-308",
                                   "e-324",
                                   "E-325",
                                   "e-400",
                                   "e-999",
                                   "e-1000",
                                   "e-99999",
                                   "e-00000999",
                                   "E-12345678901234567890123"};
  for (const std::string& mantissa : mantissas) {
    for (const std::string& exponent : exponents) {
      std::string input = "[" + mantissa;
      input += exponent;
      input += ']';
      // The verdicts carry no value, so this compares acceptance and messages, not the double that
      // is read.
      EXPECT_EQ(streamReaderVerdict(input), treeReaderVerdict(input)) << input;
    }
  }
}

TEST(ReadJson, TellsEachValueInOrderAndHandsOverTheStringsWanted) {
  Recorder recorder;
  readJson(R"({"a\u00e9":[1, "x\"\\\/\b\f\n\r\t\u0041\ud83d\ude00", {}], "b": {"c": null}})",
           recorder, JsonRules::strict);
  const std::vector<std::string> expected = {
      "object", "name a\u00e9", "array", "number", "string x\"\\/\b\f\n\r\tA\U0001F600",
      "object", "end",          "end",   "name b", "object",
      "name c", "null",         "end",   "end"};
  EXPECT_EQ(recorder.events(), expected);

  Recorder nothingWanted(false);
  readJson(R"({"a": "x", "b": true})", nothingWanted, JsonRules::strict);
  // A name is still told when unwanted, but empty, hence the trailing space in "name "; an
  // unwanted string value has no text at all.
  EXPECT_EQ(nothingWanted.events(),
            (std::vector<std::string>{"object", "name ", "string", "name ", "boolean", "end"}));
}

TEST(ReadJson, TakesWhatJsonsGrammarAllowsUnderTheGrammarRules) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"[1e999, -12e345678901234567890, 0.5e-99999]",
       {"array", "number", "number", "number", "end"}},
      {R"(["\ud83d.", "\udc00", "\ud800\ud800\udc00", "\ud83d\u0041"])",
       {"array", "string \ufffd.", "string \ufffd", "string \ufffd\U00010000", "string \ufffdA",
        "end"}},
      {std::string(kHalfway), {"number"}},
  };
  for (const auto& [input, events] : cases) {
    Recorder recorder;
    readJson(input, recorder, JsonRules::lenient);
    EXPECT_EQ(recorder.events(), events) << input;
  }
  // Nothing but white space after the document: a NUL byte is no end.
  for (const std::string& input :
       {"{} x"s, "[1,]"s, R"("\ud83d\uZZZZ")"s, "\"\x01\""s, "01"s, "{}\0 anything"s, "[1]\0"s}) {
    // Leniency ends here: bad hex digits after a high surrogate, raw control characters, leading
    // zeros and trailing commas still fail. That they fail is checked, not the wording.
    Recorder recorder;
    EXPECT_NE(failureOf([&] {
                readJson(input, recorder, JsonRules::lenient);
                return 0;
              }),
              "(no failure)")
        << input;
  }
}

}  // namespace
}  // namespace addrsync
