#pragma once

#include <optional>
#include <string>
#include <string_view>

// A JSON reader that tells a handler of each value as it meets it and keeps nothing itself: a
// provider answer of any shape costs its own bytes and the strings the handler asks for, never a
// tree, nor a copy of a token in an error text.
namespace addrsync {

// What a JSON value is.
enum class JsonKind { null, boolean, number, string, array, object };

// The name the JSON reader of .env gives `kind` in its type errors ("array", "number", ...).
std::string_view jsonKindName(JsonKind kind);

// Told of a document's values in their order. Every string is checked in full, but only those
// the handler wants are decoded and handed over.
class JsonHandler {
 public:
  JsonHandler() = default;
  JsonHandler(const JsonHandler&) = delete;
  JsonHandler& operator=(const JsonHandler&) = delete;
  JsonHandler(JsonHandler&&) = delete;
  JsonHandler& operator=(JsonHandler&&) = delete;
  virtual ~JsonHandler() = default;

  // Asked before a member name (`isName`) or a value is read: whether a string there is wanted.
  virtual bool wants(bool isName) = 0;
  // The name of the member whose value comes next; empty when it was not wanted.
  virtual void name(std::string name) = 0;
  // A value begins; an array or object is followed by its contents and then end(). `text` holds
  // a string that was wanted.
  virtual void value(JsonKind kind, std::optional<std::string> text) = 0;
  // The array or object begun last is complete.
  virtual void end() = 0;
};

// How strictly a document is read.
enum class JsonRules {
  // Refuses what parseJsonObject (json_tree.hpp) refuses, in the same words: nlohmann's texts
  // without the input, a number too large for a double, an escape of a lone surrogate, and a NUL
  // byte after the document.
  strict,
  // Takes what JSON's grammar allows (RFC 8259), so that the members beside those asked for
  // cannot hide them: a number of any size passes and an escape of a lone surrogate reads as
  // U+FFFD. Nothing but white space may follow the document: a NUL byte after it is refused as
  // the strict rules refuse it.
  lenient,
};

// Reads `bytes` as one JSON document, telling `handler`; a document the rules refuse throws a
// Failure that never quotes the input.
void readJson(std::string_view bytes, JsonHandler& handler, JsonRules rules);

}  // namespace addrsync
