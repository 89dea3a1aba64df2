// addrsync: points the A records of the configured domains at this machine's public IPv4
// address. One run is one pass; scheduling it is left to cron or a systemd timer.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "config.hpp"
#include "configuration.hpp"
#include "dns_sync/sync_dns.hpp"
#include "exchange/fatal_report.hpp"
#include "exchange/output.hpp"
#include "failure.hpp"
#include "https/client.hpp"
#include "limits.hpp"
#include "public_address.hpp"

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

// One pass. `secrets` learns what no report may show as soon as the run knows it.
void run(std::vector<std::string>& secrets) {
  https::Client client(
      {.maxBodyBytes = config::kMaxBodyBytes,
       .idleTimeoutSeconds = config::kIdleTimeoutSeconds,
       .runTimeoutSeconds = config::kRunTimeoutSeconds},
      config::kTrustFileUpFront ? https::TrustLoading::upFront : https::TrustLoading::onDemand);
  secrets = client.secrets();

  const Configuration configuration =
      parseConfiguration(readFile(kConfigurationFile, kMaxConfigurationBytes));
  // The report matches every JSON spelling of a key, the request body's own included.
  secrets.push_back(configuration.credentials.apiKey);
  secrets.push_back(configuration.credentials.apiSecret);

  const std::string ip = lookUpPublicAddress(client, config::kAddressUrl);
  printLine("SERVER IP: " + ip);

  for (const std::string& domain : configuration.domains) {
    printLine("checking " + domain);
    syncDns(client, domain, configuration.credentials, ip);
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

  std::vector<std::string> secrets;
  try {
    run(secrets);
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
