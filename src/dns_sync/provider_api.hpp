#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/credentials.hpp"
#include "dns_sync/dns_sync.hpp"
#include "dns_sync/record_scan.hpp"
#include "https/client.hpp"

// The two requests of the provider's JSON API v3 that syncDns makes, and the bodies they send.
// Internal to dns_sync/, for its tests and fuzz targets.
namespace addrsync {

// The two operations of the provider's JSON API v3 used here. Both are POSTs of a JSON body that
// carries the credentials, never the URL or a header, each sent when the pacer gives it its turn.
// An answer with a status of 300 or more is reported as readBody reports it; one below 300 that
// is a JSON object with a string "status" other than "SUCCESS" is a refusal. A request that the
// provider's front refused before the API saw it (frontRefused) is sent again, as often as the
// pacer's back-off allows; both requests can be sent again safely, as a retrieve only reads and
// an edit sets fixed values.

// Whether `response` is the provider's front refusing a request before its API saw it: status
// 503 or 429, or 202 with an "x-amzn-waf-action" header (a firewall challenge), and no JSON
// object with a "status" from the API itself.
bool frontRefused(const https::Response& response);

// `text` as exactly one URL path segment: what RFC 3986 does not allow in a segment is
// percent-encoded, and so are the dots of a "." or ".." segment, which would step elsewhere.
std::string pathSegment(std::string_view text);

// The A records of `domain` whose content is not `serverIp`, or a Failure naming "retrieve
// <domain>" for an answer that cannot be used.
OutdatedRecords retrieveRecords(const Provider& provider, const Credentials& credentials,
                                const std::string& domain, const std::string& serverIp);

// Points `record` of `domain` at `serverIp` with a TTL of 600, or throws a Failure. The edit is
// done only when the whole answer is one JSON object whose "status" is "SUCCESS"; any other
// answer below 300 (a challenge page, an empty body, JSON without that status or with bytes
// after it) is reported with its HTTP status and quoted.
void editRecord(const Provider& provider, const Credentials& credentials, const std::string& domain,
                const OutdatedRecord& record, const std::string& serverIp);

// Members of one request body, kept ordered by name (byte order).
using BodyMap = std::map<std::string, std::string>;

// The request body for `bodyMap`: one compact JSON object, members in ascending name order,
// every value a JSON string. Besides JSON's own escapes, "<", ">", "&", U+2028 and U+2029 are
// written as \u escapes, and bytes that are not valid UTF-8 become U+FFFD.
std::string createBody(const BodyMap& bodyMap);

}  // namespace addrsync
