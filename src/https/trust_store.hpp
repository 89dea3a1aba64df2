#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/file.hpp"

// The CA certificates servers are verified against: a CA file and hashed CA directories, the
// locations libcurl would use. The directories are asked first, for the issuers a chain names;
// the file is decoded only when a chain cannot be verified without it. doc/trust-store.md says
// why, and where that differs from loading everything up front.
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

  // From now on, a chain check that goes on past the earlier of the two (a handshake's limit and
  // the run's) fails, on every connection, and timedOut() tells so; it is cut short between
  // certificates.
  void setDeadline(std::chrono::steady_clock::time_point handshake,
                   std::chrono::steady_clock::time_point run);
  [[nodiscard]] bool timedOut() const { return timedOut_; }
  // True, and timedOut() from then on, when the deadline has passed.
  bool pastDeadline();

  // Whether `store` is the one with the CA file's certificates (or, with no file, the only one).
  [[nodiscard]] bool holdsEverything(const X509_STORE* store) const {
    return store != nullptr && store == complete_.get();
  }

  // The CA directories, as the stores' lookup reads them.
  [[nodiscard]] const std::vector<std::string>& directories() const { return directories_; }

  // The store with the CA file's certificates as well, decoded on the first call; null when the
  // file cannot be used. For the verification that the directories alone could not settle.
  X509_STORE* complete();

 private:
  // A store that looks issuers up in the directories, and holds nothing else yet.
  X509StorePtr directoryStore();
  // The CA file's content, read once; nothing when it cannot be read.
  std::optional<std::string> readCaFile();

  std::string file_;
  std::string directoryList_;
  std::vector<std::string> directories_;  // read by the stores' lookup
  FileDescriptor fileDescriptor_;  // the CA file, checked at the start and read when first needed
  bool usable_ = true;
  X509StorePtr directoriesOnly_;
  X509StorePtr complete_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool timedOut_ = false;
};

}  // namespace addrsync::https
