#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exchange/pruned_json.hpp"

namespace addrsync {

// Record name to record id.
using OutdatedRecords = std::map<std::string, std::string>;

// Every A record of the retrieve `answer` (an object) whose content is not `serverIp`, by name;
// a later record with a name already seen replaces the earlier one. An answer it cannot use
// (see the README) ends the run with a fatal report, before anything is edited.
OutdatedRecords findOutdatedRecords(const nlohmann::json& answer, const std::string& domain,
                                    const std::string& serverIp);

// What findOutdatedRecords reads of the records of a retrieve answer (level 3: the top-level
// object, "records", the record): "type", "content", "name" and "id", and of a record that is
// not an A record only its type. The rest need not be kept when the answer is read.
extern const Pruning kScannedRecordParts;

// The part of `recordName` in front of "." and `domain` (compared without regard to ASCII case),
// "" when the name is the domain itself, nothing when the name is neither the domain nor below it.
std::optional<std::string> subdomainOf(std::string_view recordName, std::string_view domain);

}  // namespace addrsync
