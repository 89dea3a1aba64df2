#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

// The CA certificates servers are verified against: a CA file (a bundle) and CA directories
// (hashed, as `openssl rehash` writes them), the locations libcurl would use.
//
// The directories are asked first, and only for the issuers a chain names: OpenSSL's by-hash
// lookup reads one or two small files. The CA file is decoded only when a chain cannot be
// verified without it, because decoding it would be most of what a run costs: Debian's bundle
// holds some 150 certificates, of which a run needs one or two, and decoding them all takes about
// four times the instructions of the whole run without it. A verification that fails against the
// directories alone is not final: the file may hold what the chain lacks (its anchor, an
// intermediate the server leaves out, or a certificate of the same name with the right key or
// dates). The file is then decoded, once for the run, into a store that holds everything, as
// libcurl would have built it, and the chain is verified again against that store, whose verdict
// and error stand: the ones that loading everything up front gives.
//
// Two things come out otherwise, both for what is never read. A CA file that holds no certificate
// fails the first connection whose chain needs it, not every one. And a chain the directories
// prove is accepted even when the file holds another certificate under the name of one in that
// chain: with everything loaded, OpenSSL looks a name up in the file's certificates first and,
// finding it there, never asks the directories, so it would refuse the chain. A file and a
// directory kept in step, as update-ca-certificates keeps Debian's, rule that out.
//
// The CA file must open and be a regular file when the store is made; otherwise, or when it
// turns out to hold no certificate, every connection from then on fails with libcurl's words for
// it. A hashed name in a directory that is not a regular file (a FIFO, a device) counts as
// missing, so that no lookup can wait on it for ever.
//
// Reading many certificates costs more than in proportion (each one added to a store costs more
// the more it holds): the file is decoded, and a directory's files are read, one at a time, with
// the deadline the client sets for the handshake looked at in between; a check that passes it
// fails, and timedOut() says why.
namespace addrsync::https {

// Frees a store of OpenSSL's; X509StorePtr owns one.
struct X509StoreDeleter {
  void operator()(X509_STORE* store) const noexcept;
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

class TrustStore {
 public:
  // `file` and `directories` (separated by ':') may be empty: none.
  TrustStore(std::string file, std::string directories);
  ~TrustStore();

  // The TLS contexts this store is attached to hold its address.
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  TrustStore(TrustStore&&) = delete;
  TrustStore& operator=(TrustStore&&) = delete;

  // Makes a new connection's TLS context verify the server against this store; false when the
  // CA file cannot be used.
  bool attach(SSL_CTX* context);

  // False once the CA file is known to be unusable: every verification fails from then on.
  [[nodiscard]] bool usable() const { return usable_; }
  // libcurl's words for a CA file it cannot use.
  [[nodiscard]] std::string error() const { return "error setting certificate file: " + file_; }

  // From now on, a chain check that goes on past `deadline` fails between certificates, and
  // timedOut() tells so.
  void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  [[nodiscard]] bool timedOut() const { return timedOut_; }
  // True, and timedOut() from then on, when the deadline has passed.
  bool pastDeadline();

  // The CA directories, as the stores' lookup reads them.
  [[nodiscard]] const std::vector<std::string>& directories() const { return directories_; }

  // The store with the CA file's certificates as well, decoded on the first call; null when the
  // file cannot be used. For the verification that the directories alone could not settle.
  X509_STORE* complete();

 private:
  // A store that looks issuers up in the directories, and holds nothing else yet.
  X509StorePtr directoryStore();

  std::string file_;
  std::string directoryList_;
  std::vector<std::string> directories_;  // read by the stores' lookup
  int fileDescriptor_ = -1;  // the CA file, checked at the start and read when first needed
  bool usable_ = true;
  X509StorePtr directoriesOnly_;
  X509StorePtr complete_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool timedOut_ = false;
};

}  // namespace addrsync::https
