#include "https/trust_store.hpp"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "base/failure.hpp"

namespace addrsync::https {
namespace {

struct StoreContextDeleter {
  void operator()(X509_STORE_CTX* context) const noexcept { X509_STORE_CTX_free(context); }
};

struct VerifyParamDeleter {
  void operator()(X509_VERIFY_PARAM* param) const noexcept { X509_VERIFY_PARAM_free(param); }
};

// The directories of a list as OpenSSL's hashed-directory lookup splits it.
std::vector<std::string> splitDirectories(const std::string& list) {
  std::vector<std::string> directories;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) directories.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return directories;
}

// Where a store keeps the trust store whose directories its lookup reads
// (X509_STORE_set_ex_data).
int trustIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The files OpenSSL's lookup reads for `name` in `directory`, less the number: <hash>.0,
// <hash>.1, ... (<hash>.r0, ... for revocation lists), until one is missing; "" when the name
// cannot be hashed.
std::string hashedStem(const std::string& directory, X509_LOOKUP_TYPE type, const X509_NAME* name) {
  int hashed = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  if (hashed == 0) return "";
  std::array<char, 2 * sizeof hash> digits{};
  std::string stem(digits.begin(), std::to_chars(digits.begin(), digits.end(), hash, 16).ptr);
  if (stem.size() < 8) stem.insert(0, 8 - stem.size(), '0');  // as printf's %08lx
  return directory + '/' + stem + (type == X509_LU_CRL ? ".r" : ".");
}

// Whether every file OpenSSL's lookup would open for `name` is a regular one.
bool onlyRegularFiles(const std::vector<std::string>& directories, X509_LOOKUP_TYPE type,
                      const X509_NAME* name) {
  for (const std::string& directory : directories) {
    const std::string stem = hashedStem(directory, type, name);
    if (stem.empty()) return false;
    for (int suffix = 0;; ++suffix) {
      const std::string path = stem + std::to_string(suffix);
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0) break;
      if (!S_ISREG(status.st_mode)) return false;
    }
  }
  return true;
}

// The PEM objects of `pem`, each from its "-----BEGIN " to the next one, passed to `add` one at a
// time, with the deadline looked at before each: a file may hold thousands, and each one added
// to a store costs more the more it holds. False when the deadline passed; otherwise `add`'s
// false ends the walk, true.
template <typename Add>
bool forEachObject(std::string_view pem, TrustStore& trust, Add add) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t begin = pem.find(kBegin); begin != std::string_view::npos;) {
    const std::size_t next = pem.find(kBegin, begin + kBegin.size());
    if (trust.pastDeadline()) return false;
    if (!add(pem.substr(begin, next - begin))) return true;
    begin = next;
  }
  return true;
}

// A read-only memory BIO over `text`; null when it cannot be made.
BIO* memoryInput(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

enum class Read { added, none, broken };

// Adds the certificate (or revocation list) of one PEM object of a hashed file to `store`, as
// X509_load_cert_file (X509_load_crl_file) reads its objects: an object of another kind holds
// none, one that does not decode is broken.
Read addHashedObject(X509_STORE* store, std::string_view object, X509_LOOKUP_TYPE type) {
  BIO* input = memoryInput(object);
  if (input == nullptr) return Read::broken;
  bool added = false;
  if (type == X509_LU_CRL) {
    X509_CRL* crl = PEM_read_bio_X509_CRL(input, nullptr, nullptr, nullptr);
    added = crl != nullptr && X509_STORE_add_crl(store, crl) == 1;
    X509_CRL_free(crl);
  } else {
    std::array<char, 1> noPassphrase{};
    X509* cert = PEM_read_bio_X509_AUX(input, nullptr, nullptr, noPassphrase.data());
    added = cert != nullptr && X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
  }
  BIO_free(input);
  if (added) return Read::added;
  return ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE ? Read::none : Read::broken;
}

// Reads the files of `stem` into the lookup's store as OpenSSL's hashed-directory lookup does:
// each file's objects until one does not decode, keeping those before it, and every file until
// the next number is missing, whatever the one before held. A name may have thousands of files,
// and a file thousands of objects: each is decoded from memory, with the deadline looked at
// before each. False when the deadline passed.
bool readHashedFiles(X509_LOOKUP* lookup, TrustStore& trust, const std::string& stem,
                     X509_LOOKUP_TYPE type) {
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  for (int suffix = 0;; ++suffix) {
    const std::string path = stem + std::to_string(suffix);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return true;
    if (trust.pastDeadline()) return false;
    std::string pem;
    try {
      pem = readRegularFile(path, std::numeric_limits<std::size_t>::max());
    } catch (const Failure&) {
      continue;  // gone, or unreadable, since the check: OpenSSL's lookup goes on as well
    }
    const bool inTime = forEachObject(pem, trust, [&](std::string_view object) {
      return addHashedObject(store, object, type) != Read::broken;
    });
    if (!inTime) return false;
  }
}

// Whether `store` holds an object of `type` named `name`, then copied to `found`; the caller
// takes its own reference to it, as it does with what OpenSSL's lookup finds, so none is kept
// here.
bool takeFromStore(X509_STORE* store, X509_LOOKUP_TYPE type, const X509_NAME* name,
                   X509_OBJECT* found) {
  if (X509_STORE_lock(store) != 1) return false;
  X509_OBJECT* object = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  bool taken = false;
  if (object != nullptr && type == X509_LU_X509) {
    X509* cert = X509_OBJECT_get0_X509(object);
    taken = X509_OBJECT_set1_X509(found, cert) == 1;
    if (taken) X509_free(cert);
  } else if (object != nullptr) {
    X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object);
    taken = X509_OBJECT_set1_X509_CRL(found, crl) == 1;
    if (taken) X509_CRL_free(crl);
  }
  (void)X509_STORE_unlock(store);
  return taken;
}

// OpenSSL's hashed-directory lookup, with the deadline looked at between certificates, and a name
// whose files include one that is not a regular file finds nothing, rather than blocking the
// handshake in the open of a FIFO. As OpenSSL's, it stops at the first directory that has the name.
int lookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* found) {
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  auto* trust = static_cast<TrustStore*>(X509_STORE_get_ex_data(store, trustIndex()));
  if (trust == nullptr || (type != X509_LU_X509 && type != X509_LU_CRL) ||
      !onlyRegularFiles(trust->directories(), type, name)) {
    return 0;
  }
  // What the files' decoding meets (a file that is no PEM, a broken object) stays out of the
  // error queue, as OpenSSL's lookup leaves nothing there: libcurl words a failed handshake
  // after the queue's first entry.
  ERR_set_mark();
  int result = 0;
  try {
    for (const std::string& directory : trust->directories()) {
      if (!readHashedFiles(lookup, *trust, hashedStem(directory, type, name), type)) break;
      if (takeFromStore(store, type, name, found)) {
        result = 1;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    result = 0;
  }
  (void)ERR_pop_to_mark();
  return result;
}

X509_LOOKUP_METHOD* regularFilesHashDir() {
  // Made once and kept for the process: every store's lookup refers to it, and OpenSSL takes it
  // non-const.
  static X509_LOOKUP_METHOD* const method = [] {  // NOLINT(*-avoid-non-const-global-variables)
    const X509_LOOKUP_METHOD* hashDir = X509_LOOKUP_hash_dir();
    X509_LOOKUP_METHOD* copy = X509_LOOKUP_meth_new("hashed directories, regular files only");
    if (copy == nullptr) throw std::bad_alloc();
    X509_LOOKUP_meth_set_new_item(copy, X509_LOOKUP_meth_get_new_item(hashDir));
    X509_LOOKUP_meth_set_free(copy, X509_LOOKUP_meth_get_free(hashDir));
    X509_LOOKUP_meth_set_init(copy, X509_LOOKUP_meth_get_init(hashDir));
    X509_LOOKUP_meth_set_shutdown(copy, X509_LOOKUP_meth_get_shutdown(hashDir));
    X509_LOOKUP_meth_set_ctrl(copy, X509_LOOKUP_meth_get_ctrl(hashDir));
    X509_LOOKUP_meth_set_get_by_subject(copy, lookUpBySubject);
    return copy;
  }();
  return method;
}

enum class Added { all, stopped, undecodable };

// Adds the certificates and revocation lists of one PEM object of a CA file to `store`, counting
// them in `added`.
Added addObject(X509_STORE* store, std::string_view object, int& added) {
  BIO* input = memoryInput(object);
  if (input == nullptr) return Added::undecodable;
  std::array<char, 1> noPassphrase{};  // an encrypted key in the file is skipped, not asked for
  STACK_OF(X509_INFO)* items =
      PEM_X509_INFO_read_bio_ex(input, nullptr, nullptr, noPassphrase.data(), nullptr, nullptr);
  BIO_free(input);
  if (items == nullptr) return Added::undecodable;
  bool failed = false;
  for (int index = 0; index < sk_X509_INFO_num(items) && !failed; ++index) {
    const X509_INFO* item = sk_X509_INFO_value(items, index);
    if (item->x509 != nullptr) {
      failed = X509_STORE_add_cert(store, item->x509) != 1;
      added += failed ? 0 : 1;
    }
    if (item->crl != nullptr && !failed) {
      failed = X509_STORE_add_crl(store, item->crl) != 1;
      added += failed ? 0 : 1;
    }
  }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  return failed ? Added::stopped : Added::all;
}

// Adds the certificates and revocation lists of a CA file, as OpenSSL's X509_load_cert_crl_file
// reads a PEM file; false when it holds none, when one does not decode, or when the deadline
// passed part-way.
bool addFile(X509_STORE* store, std::string_view pem, TrustStore& trust) {
  int added = 0;
  bool undecodable = false;
  const bool inTime = forEachObject(pem, trust, [&](std::string_view object) {
    // An object that does not decode fails the file, as OpenSSL's reading of the whole does; one
    // that cannot be added ends it with what was added so far.
    const Added outcome = addObject(store, object, added);
    undecodable = outcome == Added::undecodable;
    return outcome == Added::all;
  });
  return inTime && !undecodable && added > 0;
}

// The verification of a server's chain (SSL_CTX_set_cert_verify_callback) against the
// directories alone; when that fails, once more, on the same context as libssl set it up,
// against the store with the CA file too, whose verdict stands. Either way a check that ends past
// the deadline fails.
int verifyOnDemand(X509_STORE_CTX* context, void* userdata) noexcept {
  auto& trust = *static_cast<TrustStore*>(userdata);
  if (trust.holdsEverything(X509_STORE_CTX_get0_store(context))) {
    // A connection made once the file was decoded, or with no file: one verification, whose
    // verdict stands unless it ended past the deadline, as a lookup cut short may still leave a
    // chain that passes (a trusted intermediate without its root).
    const int verdict = X509_verify_cert(context);
    if (!trust.pastDeadline()) return verdict;
    X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(context);
  const X509_STORE_CTX_verify_cb callback = X509_STORE_CTX_get_verify_cb(context);
  const int sslIndex = SSL_get_ex_data_X509_STORE_CTX_idx();
  void* ssl = X509_STORE_CTX_get_ex_data(context, sslIndex);
  std::unique_ptr<X509_VERIFY_PARAM, VerifyParamDeleter> param(X509_VERIFY_PARAM_new());
  if (!param || X509_VERIFY_PARAM_set1(param.get(), X509_STORE_CTX_get0_param(context)) != 1) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }

  ERR_set_mark();
  const int first = X509_verify_cert(context);
  // A check that ended past the deadline fails, however it went: the client reports the limit.
  if (trust.pastDeadline()) {
    (void)ERR_clear_last_mark();
    X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  if (first == 1) {
    (void)ERR_clear_last_mark();
    return 1;
  }
  X509_STORE* complete = nullptr;
  try {
    complete = trust.complete();
  } catch (const std::bad_alloc&) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
  }
  if (complete == nullptr) {  // the client reports an unusable file
    (void)ERR_clear_last_mark();
    return 0;
  }
  (void)ERR_pop_to_mark();  // the first attempt leaves no trace

  // A context of its own: libssl keeps pointers into the one it handed over (its verify
  // parameters), which initialising that one again would free. The outcome is copied back.
  const std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> again(X509_STORE_CTX_new());
  if (!again || X509_STORE_CTX_init(again.get(), complete, leaf, sent) != 1) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  X509_STORE_CTX_set0_param(again.get(), param.release());
  X509_STORE_CTX_set_verify_cb(again.get(), callback);
  if (X509_STORE_CTX_set_ex_data(again.get(), sslIndex, ssl) != 1) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  const int verdict = X509_verify_cert(again.get()) == 1 && !trust.pastDeadline() ? 1 : 0;
  // What libssl reads of it: the error, the chain and the name the certificate matched.
  X509_STORE_CTX_set_error(context, X509_STORE_CTX_get_error(again.get()));
  X509_STORE_CTX_set0_verified_chain(context, X509_STORE_CTX_get1_chain(again.get()));
  // The name the certificate matched, which libssl takes from the context's parameters.
  X509_VERIFY_PARAM_move_peername(X509_STORE_CTX_get0_param(context),
                                  X509_STORE_CTX_get0_param(again.get()));
  if (trust.timedOut()) X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
  return verdict;
}

}  // namespace

void X509StoreDeleter::operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }

TrustStore::TrustStore(std::string file, std::string directories)
    : file_(std::move(file)),
      directoryList_(std::move(directories)),
      directories_(splitDirectories(directoryList_)) {
  if (file_.empty()) {
    complete_ = directoryStore();
    return;
  }
  // Only a regular file is read: a FIFO nobody writes would hold the run for ever. It is opened
  // now, so that the file read later is the one checked.
  try {
    fileDescriptor_ = openRegularFile(file_);
  } catch (const Failure&) {
    usable_ = false;
    return;
  }
  directoriesOnly_ = directoryStore();
}

TrustStore::~TrustStore() = default;

X509StorePtr TrustStore::directoryStore() {
  X509StorePtr store(X509_STORE_new());
  if (!store) throw std::bad_alloc();
  // As libcurl sets it: a trusted intermediate is an anchor. libcurl's other flag,
  // X509_V_FLAG_TRUSTED_FIRST, is in OpenSSL's default verify parameters, which every
  // verification inherits.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (directories_.empty()) return store;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), regularFilesHashDir());
  if (X509_STORE_set_ex_data(store.get(), trustIndex(), this) != 1 || lookup == nullptr ||
      X509_LOOKUP_add_dir(lookup, directoryList_.c_str(), X509_FILETYPE_PEM) != 1) {
    throw std::bad_alloc();
  }
  return store;
}

X509_STORE* TrustStore::complete() {
  if (!complete_ && usable_) {
    X509StorePtr store = directoryStore();
    const std::optional<std::string> pem = readCaFile();
    if (pem && addFile(store.get(), *pem, *this)) {
      complete_ = std::move(store);
    } else if (!timedOut_) {
      usable_ = false;
    }
  }
  return complete_.get();
}

std::optional<std::string> TrustStore::readCaFile() {
  const FileDescriptor file = std::move(fileDescriptor_);  // read once, then closed
  try {
    // The deadline bounds decoding, which is where a large file costs time.
    return readToEnd(file, file_, std::numeric_limits<std::size_t>::max());
  } catch (const Failure&) {
    return std::nullopt;
  }
}

void TrustStore::setDeadline(std::chrono::steady_clock::time_point handshake,
                             std::chrono::steady_clock::time_point run) {
  deadline_ = std::min(handshake, run);
}

bool TrustStore::pastDeadline() {
  if (!timedOut_ && std::chrono::steady_clock::now() > deadline_) timedOut_ = true;
  return timedOut_;
}

bool TrustStore::attach(SSL_CTX* context) {
  if (!usable_) return false;
  SSL_CTX_set1_cert_store(context, complete_ ? complete_.get() : directoriesOnly_.get());
  SSL_CTX_set_cert_verify_callback(context, verifyOnDemand, this);
  return true;
}

}  // namespace addrsync::https
