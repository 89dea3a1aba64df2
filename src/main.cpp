// addrsync: points the A records of the configured domains at this machine's public IPv4
// address. One run is one pass; scheduling it is left to cron or a systemd timer.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "base/built_in.hpp"
#include "base/built_in_limits.hpp"
#include "base/deadline.hpp"
#include "base/failure.hpp"
#include "base/file.hpp"
#include "configuration.hpp"
#include "dns_sync/dns_sync.hpp"
#include "exchange/exchange.hpp"
#include "https/client.hpp"
#include "public_address.hpp"
#include "run_backstop.hpp"

namespace {

using namespace addrsync;

// Standard input, output and error closed by whoever started the program would otherwise be
// taken by the first files or sockets opened, and a report would go into a connection.
void keepStandardStreamsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;  // NOLINT(*-vararg)
    // Opening takes the lowest free descriptor, which is this one.
    if (::open("/dev/null", O_RDWR) != fd) std::_Exit(1);  // NOLINT(*-vararg): open(2)
  }
}

// How the provider's rules are kept: its spacing, and the back-off before each re-send of a
// refused request (one, two, then three times the build's step).
PacingRules pacingRules() {
  const std::chrono::milliseconds step(built_in::kProviderBackOffMs);
  return {.spacing = std::chrono::milliseconds(built_in::kProviderSpacingMs),
          .backOff = {step, 2 * step, 3 * step}};
}

// One run: the public address, then each domain in turn.
void run(const Provider& provider, const Configuration& configuration) {
  const std::string ip = lookUpPublicAddress(provider.client, built_in::kAddressUrl);
  printLine("SERVER IP: " + ip);
  for (const std::string& domain : configuration.domains) {
    printLine("checking " + domain);
    syncDns(provider, domain, configuration.credentials, ip);
  }
  if (configuration.domainsFault) throw Failure(*configuration.domainsFault);
}

// The message of the report for the exception in flight.
std::string failureMessage(const std::vector<std::string>& secrets) {
  try {
    throw;
  } catch (const Failure& failure) {
    return reportMessage(failure, secrets);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& error) {
    return reportMessage(Failure(error.what()), secrets);
  } catch (...) {
    return "unexpected failure";
  }
}

// Runs once and returns the exit status. A failure anywhere is reported here, because only here
// is it known what the report must hide: the client's secrets (a proxy's login) and the
// configuration's keys. The run's deadline, and the backstop that ends a run a library call holds
// past it, are made here, once.
int runAndReport() {
  // Nothing may read the zone before this, since every report is stamped from it.
  if (const auto fault = unsafeTimeZone()) {
    (void)::setenv("TZ", "UTC0", 1);  // the C library's own fallback for a zone it cannot read
    writeReport(*fault);
    return 1;
  }
  const Clock::time_point start = Clock::now();
  const std::chrono::seconds limit(built_in::kRunTimeoutSeconds);
  RunBackstop backstop(start + limit, std::chrono::seconds(built_in::kBackstopSeconds),
                       "run time limit of " + std::to_string(limit.count()) + " seconds reached");
  RunLimit runLimit(limit, start, &backstop);
  std::vector<std::string> secrets;
  try {
    https::Client client({.maxBodyBytes = built_in::kMaxBodyBytes,
                          .idleTimeoutSeconds = built_in::kIdleTimeoutSeconds},
                         runLimit);
    secrets = client.secrets();
    const Configuration configuration =
        parseConfiguration(readRegularFile(kConfigurationFile, kMaxConfigurationBytes));
    const std::vector<std::string> keys = secretsOf(configuration.credentials);
    secrets.insert(secrets.end(), keys.begin(), keys.end());
    // Every provider request of a run carries the run's one key: one pacer keeps them apart.
    Pacer pacer(pacingRules(), runLimit);
    run({.client = client, .pacer = pacer}, configuration);
    return 0;
  } catch (...) {
    try {
      writeReport(failureMessage(secrets));
    } catch (...) {
      writeAll(STDERR_FILENO, "out of memory\n");  // too little left even to stamp the report
    }
    return 1;
  }
}

}  // namespace

int main(int argc, char** /*argv*/) {
  keepStandardStreamsOpen();
  // A reader of the output that goes away must not stop the DNS work part-way: the exit status
  // tells how that went.
  (void)std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) {
    writeAll(STDERR_FILENO,
             "usage: addrsync (takes no arguments: one pass with the .env of the working "
             "directory; see addrsync(1))\n");
    return 2;
  }

  return runAndReport();
}
