#pragma once

#include <string>
#include <string_view>

#include "dns_sync/credentials.hpp"
#include "dns_sync/record_scan.hpp"
#include "https/client.hpp"

// The two operations of the provider's JSON API v3 used here. Both are POSTs of a JSON body that
// carries the credentials, never the URL or a header. An answer that is a JSON object with a
// string "status" other than "SUCCESS" is a refusal, whatever its HTTP status.
namespace addrsync {

// `text` as exactly one URL path segment: what RFC 3986 does not allow in a segment is
// percent-encoded, and so are the dots of a "." or ".." segment, which would step elsewhere.
std::string pathSegment(std::string_view text);

// The A records of `domain` whose content is not `serverIp`, or a Failure naming "retrieve
// <domain>" for an answer that cannot be used.
OutdatedRecords retrieveRecords(https::Client& client, const Credentials& credentials,
                                const std::string& domain, const std::string& serverIp);

// Points `record` of `domain` at `serverIp` with a TTL of 600, or throws a Failure.
void editRecord(https::Client& client, const Credentials& credentials, const std::string& domain,
                const OutdatedRecord& record, const std::string& serverIp);

}  // namespace addrsync
