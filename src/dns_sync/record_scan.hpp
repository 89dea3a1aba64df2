#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// The scan of a retrieve answer: internal to dns_sync/, for its tests and fuzz target.
namespace addrsync {

// What an edit of one outdated A record needs.
struct OutdatedRecord {
  std::string id;
  std::string subdomain;  // the part of the record's name in front of the domain

  friend bool operator==(const OutdatedRecord&, const OutdatedRecord&) = default;
};

// Outdated A records by record name.
using OutdatedRecords = std::map<std::string, OutdatedRecord>;

// What the scan of a retrieve answer found.
struct RetrieveAnswer {
  std::optional<std::string> status;   // the answer's "status", when it is a string
  std::optional<std::string> message;  // its "message", when it is a string
  // Every A record whose content is not the address, by name; a later record with a name
  // already seen replaces the earlier one.
  OutdatedRecords outdated;
  // Why the records cannot be used ("record 2 has no string \"id\""), when they cannot.
  std::optional<std::string> fault;
};

// What the scan looks for: the A records of `domain` whose content is not `serverIp`.
struct ScanFor {
  std::string_view domain;
  std::string_view serverIp;
};

// Scans the retrieve answer `bytes` for the records `target` names, taking each record as the
// reader finishes it: of a large answer only the outdated records are ever kept. Syntax errors, and
// a top level that is neither an object nor null (which reads as an empty object), throw a Failure
// with the JSON reader's text.
RetrieveAnswer scanRetrieveAnswer(std::string_view bytes, const ScanFor& target);

// The part of `recordName` in front of "." and `domain` (compared without regard to ASCII case),
// "" when the name is the domain itself, nothing when the name is neither the domain nor below it.
std::optional<std::string> subdomainOf(std::string_view recordName, std::string_view domain);

}  // namespace addrsync
