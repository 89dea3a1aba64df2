#!/usr/bin/env bash
# addrsync's pass written the way a careful user would script it with bash, curl and jq: the
# yardstick `make bench` measures addrsync against. Reads .env from the working directory, asks
# the address service for this machine's address, then per domain retrieves the records and
# edits every A record pointing elsewhere. Same requests, bodies and stdout lines as addrsync.
#
# One curl per request. The keys go to curl on its standard input, never on a command line.
# The provider allows one request a second per key: each provider request but the first waits
# PROVIDER_SPACING seconds (default 1) after the previous answer.
# curl finds the proxy in HTTPS_PROXY (or https_proxy) itself; SSL_CERT_FILE names the CA file.
set -euo pipefail

api=https://api.porkbun.com/api/json/v3/dns
address_url=https://api.ipify.org/

curl_options=(--silent --show-error --fail-with-body --location --max-redirs 10
  --proto "=https" --proto-redir "=https")
if [ -n "${SSL_CERT_FILE:-}" ]; then curl_options+=(--cacert "$SSL_CERT_FILE"); fi

fail() {
  echo "$(date '+%Y/%m/%d %H:%M:%S') $*" >&2
  exit 1
}

# Bodies are built by jq from .env: compact, members sorted (-S), no newline after (-j), the
# bytes addrsync sends.
# POST the JSON body on stdin to $1 and print the answer; fails on an HTTP error status.
post() {
  curl "${curl_options[@]}" -H 'Content-Type: application/json' --data-binary @- "$1"
}

# Called before each provider request, in the script's own shell (post runs in a pipeline).
spacing=${PROVIDER_SPACING:-1}
provider_requests=0
pace() {
  if [ "$provider_requests" -gt 0 ]; then sleep "$spacing"; fi
  provider_requests=$((provider_requests + 1))
}

[ -f .env ] || fail "open .env: no such file"
# The domains, each with its percent-encoded form for the URL path, tab separated.
domains=$(jq -r '
  if (.secretapikey | type) != "string" then error(".env: \"secretapikey\" must be a string")
  elif (.apikey | type) != "string" then error(".env: \"apikey\" must be a string")
  elif (.domains | type) != "array" then error(".env: \"domains\" must be an array")
  else .domains[] | [., @uri] | @tsv end' .env)

# The body of every retrieve: the keys, kept in a variable, never in an argument.
auth=$(jq -cjS '{apikey, secretapikey}' .env)

ip=$(curl "${curl_options[@]}" "$address_url")
[[ $ip =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || fail "address service answered \"$ip\""
echo "SERVER IP: $ip"

while IFS=$'\t' read -r domain domain_segment; do
  [ -n "$domain" ] || continue
  echo "checking $domain"
  pace
  records=$(printf '%s' "$auth" | post "$api/retrieve/$domain_segment")

  # Outdated A records, the last of each name: id for the path, name, name below the domain.
  outdated=$(jq -r --arg ip "$ip" --arg domain "$domain" '
    ($domain | ascii_downcase) as $lower
    | reduce (.records[] | select(.type == "A" and .content != $ip)) as $r ({}; .[$r.name] = $r)
    | .[]
    | (.name | ascii_downcase) as $name
    | (if $name == $lower then ""
       elif $name | endswith("." + $lower)
       then .name[0:(.name | length) - ($lower | length) - 1]
       else error("retrieve \($domain): record \(.name) is outside the domain") end) as $sub
    | [(.id | @uri), .name, $sub] | @tsv' <<<"$records")

  if [ -z "$outdated" ]; then
    echo "$domain is up to date"
    continue
  fi
  while IFS=$'\t' read -r id_segment name subdomain; do
    pace
    jq -cjS --arg content "$ip" --arg name "$subdomain" \
      '. + {content: $content, name: $name, ttl: "600", type: "A"}' <<<"$auth" |
      post "$api/edit/$domain_segment/$id_segment" >/dev/null
    echo "UPDATED $name"
  done <<<"$outdated"
done <<<"$domains"
