#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exchange/pruned_json.hpp"
#include "https/https_client.hpp"

namespace addrsync {

// The body of `res`, or a fatal report: an answer with status 300 or more is reported with its
// status and body (as much as arrived), before a body that broke off part-way is reported.
std::string readBody(https::Response res);

// The JSON reader's description of `error`, with any quoted input removed: the documents read
// here (the configuration, provider answers) may hold secrets, which must not reach a log.
std::string jsonErrorText(const nlohmann::json::exception& error);

// `bytes` parsed as a JSON document whose top level is an object (null counts as an empty
// object), or a fatal report with the reader's text.
nlohmann::json parseJsonObject(std::string_view bytes);

// The same, pruned as `pruning` says while it is read (see parsePruned).
nlohmann::json parseJsonObject(std::string_view bytes, const Pruning& pruning);

}  // namespace addrsync
