#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "https/client.hpp"

// One domain's A records brought to the public address through the provider's JSON API v3:
// syncDns, the requests it makes and the bodies it sends.
namespace addrsync {

// The provider account's keys. They travel in the body of every provider request and are never
// printed: a report that would hold one shows "[redacted]" instead.
struct Credentials {
  std::string apiKey;
  std::string apiSecret;
};

// What an edit of one outdated A record needs.
struct OutdatedRecord {
  std::string id;
  std::string subdomain;  // the part of the record's name in front of the domain

  friend bool operator==(const OutdatedRecord&, const OutdatedRecord&) = default;
};

// Outdated A records by record name.
using OutdatedRecords = std::map<std::string, OutdatedRecord>;

// Brings `domain` up to date: every A record whose content is not `serverIp` is edited to carry
// it. Prints "<domain> is up to date" when nothing needed changing, else "UPDATED <name>" per
// edited record. Returns when the domain is done; any failure is thrown as a Failure.
void syncDns(https::Client& client, const std::string& domain, const Credentials& credentials,
             const std::string& serverIp);

// What no report may show once the keys are known: `client`'s secrets (a proxy's login) and both
// keys. Reports match every JSON spelling of them, the request body's own included.
std::vector<std::string> reportSecrets(const https::Client& client, const Credentials& credentials);

// The two operations of the provider's JSON API v3 used here. Both are POSTs of a JSON body that
// carries the credentials, never the URL or a header. An answer that is a JSON object with a
// string "status" other than "SUCCESS" is a refusal, whatever its HTTP status.

// `text` as exactly one URL path segment: what RFC 3986 does not allow in a segment is
// percent-encoded, and so are the dots of a "." or ".." segment, which would step elsewhere.
std::string pathSegment(std::string_view text);

// The A records of `domain` whose content is not `serverIp`, or a Failure naming "retrieve
// <domain>" for an answer that cannot be used.
OutdatedRecords retrieveRecords(https::Client& client, const Credentials& credentials,
                                const std::string& domain, const std::string& serverIp);

// Points `record` of `domain` at `serverIp` with a TTL of 600, or throws a Failure. The edit is
// done only when the answer is a JSON object whose "status" is "SUCCESS"; any other answer
// below 300 (a challenge page, an empty body, JSON without that status) is reported with its
// HTTP status and quoted.
void editRecord(https::Client& client, const Credentials& credentials, const std::string& domain,
                const OutdatedRecord& record, const std::string& serverIp);

// Members of one request body, kept ordered by name (byte order).
using BodyMap = std::map<std::string, std::string>;

// The request body for `bodyMap`: one compact JSON object, members in ascending name order,
// every value a JSON string. Besides JSON's own escapes, "<", ">", "&", U+2028 and U+2029 are
// written as \u escapes, and bytes that are not valid UTF-8 become U+FFFD.
std::string createBody(const BodyMap& bodyMap);

}  // namespace addrsync
