#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The two operations of the provider's JSON API v3 used here. Both are POSTs of a JSON body that
// carries the credentials, never the URL or a header.
namespace addrsync {

// `text` as exactly one URL path segment: what RFC 3986 does not allow in a segment is
// percent-encoded, and so are the dots of a "." or ".." segment, which would step elsewhere.
std::string pathSegment(std::string_view text);

// The retrieve answer for `domain`: all of its records, parsed (an object), each with only the
// members the record scan reads; or a fatal report.
nlohmann::json retrieveRecords(const std::string& domain, const std::string& apiSecret,
                               const std::string& apiKey);

// Points the A record `recordId` of `domain`, named `subdomain`, at `serverIp` with a TTL of
// 600, or makes a fatal report.
void editRecord(const std::string& domain, const std::string& recordId,
                const std::string& subdomain, const std::string& apiSecret,
                const std::string& apiKey, const std::string& serverIp);

}  // namespace addrsync
