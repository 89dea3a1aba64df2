/*
 * Tests parsePruned, which parses JSON while dropping or shrinking parts of it. Its options are a
 * level, a filter asked about member names, and an optional function applied to finished objects;
 * both act at that level alone. Where nothing is pruned, nlohmann/json's own parse is the
 * yardstick for results and error texts.
 */
#include "exchange/pruned_json.hpp"

#include <gtest/gtest.h>

namespace addrsync {
namespace {

using nlohmann::json;

bool idOrName(std::string_view name) { return name == "id" || name == "name"; }
bool everything(std::string_view /*name*/) { return true; }
// Edits the object in place, which is how a shrinking function hands back its result.
void emptyUnlessKept(json& object) {
  if (!object.contains("keep")) object = json::object();
}

TEST(ParsePruned, LeavesOutDeclinedMembersAtTheGivenLevelOnly) {
  const char* document = R"({
    "records": [
      {"id": "1", "ttl": "600", "notes": {"a": [1, {"id": 2}]}, "name": "x", "prio": null},
      "text",
      [{"ttl": 1}],
      {"ttl": [], "id": "2", "id": "3"}
    ],
    "ttl": "top",
    "o": {"p": {"ttl": 1, "id": 2, "q": {"ttl": 3}}}
  })";
  // The outermost object is level 1, the "records" array level 2 and its elements level 3. So the
  // outer "ttl" stays, as does the one in the nested array, whose object is at level 4, while "p"
  // at level 3 keeps just its "id". A declined "notes" goes with everything in it.
  const json expected = {
      {"records", {{{"id", "1"}, {"name", "x"}}, "text", {{{"ttl", 1}}}, {{"id", "3"}}}},
      {"ttl", "top"},
      {"o", {{"p", {{"id", 2}}}}}};
  EXPECT_EQ(parsePruned(document, {3, idOrName, nullptr}), expected);
}

TEST(ParsePruned, ShrinksEachCompleteObjectAtTheGivenLevel) {
  const char* document = R"({
    "records": [{"id": "1", "x": {"y": 1}}, {"keep": 0, "id": "2"}, {"keep": 1, "keep": 2},
                [{"id": "3"}], "text"],
    "o": {"id": "4"}
  })";
  // The object in the nested array (level 4) and "o" (level 2) lack "keep" as well, yet stay whole
  // because they are not at level 3.
  const json expected = {
      {"records",
       {json::object(), {{"keep", 0}, {"id", "2"}}, {{"keep", 2}}, {{{"id", "3"}}}, "text"}},
      {"o", {{"id", "4"}}}};
  EXPECT_EQ(parsePruned(document, {3, everything, emptyUnlessKept}), expected);
}

TEST(ParsePruned, KeepingEverythingReadsAsTheLibraryDoes) {
  const char* documents[] = {
      R"({"a":1,"a":[2,-3,4.5,18446744073709551615,true,false,null],"b":{"c":{"d":{}}},"e":[]})",
      "null",
      "[]",
      "[[[]],{}]",
      R"("text")",
      "-0.0",
  };
  for (const char* document : documents) {
    EXPECT_EQ(parsePruned(document, {3, everything, nullptr}), json::parse(document)) << document;
  }
}

TEST(ParsePruned, FailsAsTheLibraryDoes) {
  // One document breaks off right after the name "ttl", which idOrName declines, so members that
  // are left out must still be checked for syntax.
  const char* documents[] = {"",
                             "{",
                             R"({"a":1}x)",
                             R"({"a":tru})",
                             R"({"a":"\u12"})",
                             R"([1,])",
                             R"({"records":[{"ttl":})",
                             "1e400"};
  for (const char* document : documents) {
    std::string expected;
    try {
      ADD_FAILURE() << "the library parsed " << json::parse(document);
    } catch (const json::exception& error) {
      // The text is copied because the exception that owns it is gone once this block ends.
      expected = error.what();
    }
    try {
      (void)parsePruned(document, {3, idOrName, nullptr});
      ADD_FAILURE() << "parsed: " << document;
    } catch (const json::exception& error) {
      EXPECT_EQ(error.what(), expected) << document;
    }
  }
}

}  // namespace
}  // namespace addrsync
