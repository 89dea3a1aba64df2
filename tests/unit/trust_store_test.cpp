#include "https/trust_store.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The trust store against certificates made here, through TLS handshakes in memory: a client
// context the store is attached to, as libcurl's are, and a server that sends a chain.
namespace addrsync::https {
namespace {

namespace fs = std::filesystem;

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* object) const noexcept { Free(object); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Freer<X509_CRL, X509_CRL_free>>;
using ContextPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// A certificate and its key.
struct Cert {
  CertPtr x509;
  KeyPtr key;
};

// What a certificate made here is: a CA, or a leaf for `host`.
struct Make {
  std::string name;              // the subject's common name
  const Cert* issuer = nullptr;  // null: self-signed
  bool ca = false;
  std::string host = "host.example";  // a leaf's DNS name
  std::string usage = "serverAuth";   // a leaf's extended key usage
  long validFromDays = -1;
  long validForDays = 30;
};

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EVP_EC_gen");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context{};
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) {
    throw std::runtime_error("extension " + value);
  }
  X509_EXTENSION_free(extension);
}

Cert make(const Make& what) {
  Cert cert{.x509 = CertPtr(X509_new()), .key = newKey()};
  X509* x509 = cert.x509.get();
  std::array<unsigned char, 8> serial{};
  RAND_bytes(serial.data(), static_cast<int>(serial.size()));
  serial.front() &= 0x7FU;  // positive
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x509));
  BN_free(number);
  X509_set_version(x509, 2);
  X509_gmtime_adj(X509_getm_notBefore(x509), what.validFromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x509), (what.validFromDays + what.validForDays) * 86400);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>(what.name.c_str()),  // NOLINT(*-reinterpret-cast)
      -1, -1, 0);
  X509* issuer = what.issuer != nullptr ? what.issuer->x509.get() : x509;
  X509_set_issuer_name(x509, X509_get_subject_name(issuer));
  X509_set_pubkey(x509, cert.key.get());
  addExtension(x509, issuer, NID_subject_key_identifier, "hash");
  addExtension(x509, issuer, NID_authority_key_identifier, "keyid:always");
  if (what.ca) {
    addExtension(x509, issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x509, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x509, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x509, issuer, NID_subject_alt_name, "DNS:" + what.host);
    addExtension(x509, issuer, NID_ext_key_usage, what.usage);
  }
  EVP_PKEY* signer = what.issuer != nullptr ? what.issuer->key.get() : cert.key.get();
  if (X509_sign(x509, signer, EVP_sha256()) == 0) throw std::runtime_error("X509_sign");
  return cert;
}

// A revocation list of `issuer`'s, revoking `revoked` when given.
CrlPtr makeCrl(const Cert& issuer, const Cert* revoked) {
  CrlPtr crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.x509.get()));
  ASN1_TIME* now = X509_gmtime_adj(nullptr, -3600);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
  X509_CRL_set1_lastUpdate(crl.get(), now);
  X509_CRL_set1_nextUpdate(crl.get(), next);
  if (revoked != nullptr) {
    X509_REVOKED* entry = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revoked->x509.get()));
    X509_REVOKED_set_revocationDate(entry, now);
    X509_CRL_add0_revoked(crl.get(), entry);
  }
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_sort(crl.get());
  if (X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("X509_CRL_sign");
  }
  return crl;
}

std::string pemOf(X509* cert) {
  const BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

std::string pemOf(const Cert& cert) { return pemOf(cert.x509.get()); }

std::string pemOf(const CrlPtr& crl) {
  const BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_CRL(out.get(), crl.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

std::string keyPemOf(const Cert& cert) {
  const BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

// A PEM certificate whose content does not decode.
constexpr std::string_view kBrokenCertificate =
    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

// The name OpenSSL's hashed-directory lookup gives `cert` (as `openssl rehash` writes it), worked
// out here with printf's "%08lx", without the store's own code.
std::string hashedName(const Cert& cert) {
  const unsigned long hash =
      X509_NAME_hash_ex(X509_get_subject_name(cert.x509.get()), nullptr, nullptr, nullptr);
  std::array<char, 32> name{};
  (void)std::snprintf(name.data(), name.size(), "%08lx", hash);  // NOLINT(*-vararg)
  return name.data();
}

std::string commonName(X509* cert) {
  std::array<char, 256> name{};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name.data(),
                            static_cast<int>(name.size()));
  return name.data();
}

// The pieces one after the other.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (const std::string_view piece : pieces) text += piece;
  return text;
}

// The certificates made once for all tests: EC keys, so that making them takes microseconds.
struct Pki {
  Cert root = make({.name = "Test Root", .ca = true});
  Cert intermediate = make({.name = "Test Intermediate", .issuer = &root, .ca = true});
  Cert leaf = make({.name = "host.example", .issuer = &intermediate});
  Cert rootLeaf = make({.name = "host.example", .issuer = &root});  // issued by the root itself
  Cert expiredLeaf =
      make({.name = "host.example", .issuer = &root, .validFromDays = -30, .validForDays = 10});
  Cert clientOnlyLeaf = make({.name = "host.example", .issuer = &root, .usage = "clientAuth"});
  Cert otherHostLeaf = make({.name = "other.example", .issuer = &root, .host = "other.example"});
  Cert foreignRoot = make({.name = "Foreign Root", .ca = true});
  // Under the root's name, with a key of its own.
  Cert impostor = make({.name = "Test Root", .ca = true});
  // A CA whose name's hash starts with 0 and one whose hash does not, each with a leaf.
  Cert zeroHashCa = caWithHash(true);
  Cert zeroHashLeaf = make({.name = "host.example", .issuer = &zeroHashCa});
  Cert otherHashCa = caWithHash(false);
  Cert otherHashLeaf = make({.name = "host.example", .issuer = &otherHashCa});

  // Tries names until one's hash starts with 0 (about one in 16), or does not.
  static Cert caWithHash(bool leadingZero) {
    for (int n = 0;; ++n) {
      Cert ca = make({.name = "Hashed CA " + std::to_string(n), .ca = true});
      if ((hashedName(ca).front() == '0') == leadingZero) return ca;
    }
  }
};

const Pki& pki() {
  static const Pki made;
  return made;
}

// A directory of its own for each test, removed after it.
class Files {
 public:
  Files() {
    std::string pattern = (fs::temp_directory_path() / "trust-store-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  Files(Files&&) = delete;
  Files& operator=(Files&&) = delete;
  ~Files() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A file of `content`; its path.
  // NOLINTNEXTLINE(modernize-use-nodiscard, bugprone-easily-swappable-parameters)
  std::string file(const std::string& name, const std::string& content) const {
    const fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // A hashed directory holding `certs` under the names OpenSSL looks them up by; its path.
  // NOLINTNEXTLINE(modernize-use-nodiscard)
  std::string directory(const std::string& name, const std::vector<const Cert*>& certs) const {
    const fs::path path = root_ / name;
    fs::create_directories(path);
    for (const Cert* cert : certs) {
      for (int suffix = 0;; ++suffix) {
        const fs::path entry = path / joined({hashedName(*cert), ".", std::to_string(suffix)});
        if (fs::exists(entry)) continue;
        std::ofstream(entry, std::ios::binary) << pemOf(*cert);
        break;
      }
    }
    return path.string();
  }

  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::string bundle(const std::vector<const Cert*>& certs) {
  std::string pem;
  for (const Cert* cert : certs) pem += pemOf(*cert);
  return pem;
}

// What the client made of the server's chain.
struct Outcome {
  bool accepted = false;
  long verifyResult = X509_V_OK;
  std::vector<std::string> chain;  // the verified chain's common names, leaf first
  std::string peername;            // the name the certificate matched, when a host was set
  unsigned long firstError = 0;    // the first entry left on OpenSSL's error queue
};

// Options of the client's TLS context, beyond the store's.
struct Client {
  std::optional<std::string> host = std::nullopt;  // checked by libssl (SSL_set1_host)
  unsigned long flags = 0;                         // added to the context's verify parameters
  SSL_verify_cb callback = nullptr;
};

// One handshake in memory: the server sends `leaf` and `sent`; the client verifies against `trust`.
Outcome handshake(TrustStore& trust, const Cert& leaf, const std::vector<const Cert*>& sent,
                  const Client& options = {}) {
  const ContextPtr serverContext(SSL_CTX_new(TLS_server_method()));
  const ContextPtr clientContext(SSL_CTX_new(TLS_client_method()));
  if (!serverContext || !clientContext) throw std::runtime_error("SSL_CTX_new");
  SSL_CTX_use_certificate(serverContext.get(), leaf.x509.get());
  SSL_CTX_use_PrivateKey(serverContext.get(), leaf.key.get());
  for (const Cert* cert : sent) SSL_CTX_add1_chain_cert(serverContext.get(), cert->x509.get());
  SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, options.callback);
  if (options.flags != 0) {
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(clientContext.get()), options.flags);
  }
  EXPECT_TRUE(trust.attach(clientContext.get()));
  const SslPtr client(SSL_new(clientContext.get()));
  const SslPtr server(SSL_new(serverContext.get()));
  if (options.host) SSL_set1_host(client.get(), options.host->c_str());
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(server.get(), serverEnd, serverEnd);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  ERR_clear_error();
  Outcome outcome;
  for (int step = 0; step < 50; ++step) {
    const int clientStatus = SSL_do_handshake(client.get());
    if (clientStatus == 1) {
      outcome.accepted = true;
      break;
    }
    const int clientError = SSL_get_error(client.get(), clientStatus);
    if (clientError != SSL_ERROR_WANT_READ && clientError != SSL_ERROR_WANT_WRITE) break;
    const int serverStatus = SSL_do_handshake(server.get());
    const int serverError = SSL_get_error(server.get(), serverStatus);
    if (serverStatus != 1 && serverError != SSL_ERROR_WANT_READ &&
        serverError != SSL_ERROR_WANT_WRITE) {
      break;
    }
  }
  outcome.verifyResult = SSL_get_verify_result(client.get());
  if (STACK_OF(X509)* chain = SSL_get0_verified_chain(client.get()); chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      outcome.chain.push_back(commonName(sk_X509_value(chain, i)));
    }
  }
  if (const char* peer = SSL_get0_peername(client.get()); peer != nullptr) outcome.peername = peer;
  outcome.firstError = ERR_peek_error();
  ERR_clear_error();
  return outcome;
}

// Whether `openssl verify` with these options accepts `leaf` (a file), with SSL_CERT_FILE and
// SSL_CERT_DIR as `environment` sets them (for its default locations): the tool's verdict is the
// one a store built by OpenSSL gives.
bool opensslVerifies(const std::string& options, const std::string& leaf,
                     const std::string& environment = "SSL_CERT_FILE=/dev/null SSL_CERT_DIR=") {
  const std::string command =
      joined({"env ", environment, " openssl verify ", options, " ", leaf, " >/dev/null 2>&1"});
  return std::system(command.c_str()) == 0;  // NOLINT(cert-env33-c): the tool is the reference
}

// How the CA file is decoded: when a chain first needs it (the program's way), or before the
// first connection, as libcurl loads it. The two come to the same verdicts but where a test says
// otherwise.
enum class Loading { onDemand, upFront };

// A way as GoogleTest prints it, in the test's name and in a failure.
void PrintTo(Loading way, std::ostream* out) {
  *out << (way == Loading::onDemand ? "onDemand" : "upFront");
}

// Decodes the CA file now when `way` says so: the store then hands every connection the complete
// store, as a store loaded up front would.
void load(TrustStore& trust, Loading way) {
  if (way == Loading::upFront) (void)trust.complete();
}

// The tests whose every case holds both ways: each runs once per way, named after it
// (TrustStoreBothWays.<test>/onDemand and /upFront).
class TrustStoreBothWays : public testing::TestWithParam<Loading> {
 protected:
  // A store of `file` and `directories`, decoded this run's way; it lasts as long as the test.
  TrustStore& store(const std::string& file, const std::string& directories) {
    TrustStore& made = stores_.emplace_back(file, directories);
    load(made, GetParam());
    return made;
  }

 private:
  std::deque<TrustStore> stores_;  // a deque never moves what it holds
};

INSTANTIATE_TEST_SUITE_P(, TrustStoreBothWays, testing::Values(Loading::onDemand, Loading::upFront),
                         testing::PrintToStringParamName());

// Where trust comes from, and what is accepted: the verdict, the error libssl keeps, and the
// chain it keeps (which, when the directories alone could not settle it, is the one the second
// verification built).
TEST_P(TrustStoreBothWays, ProvesChainsFromTheFileTheDirectoriesOrBoth) {
  const Pki& p = pki();
  const Files files;
  const std::string root = files.file("root.pem", bundle({&p.root}));
  const std::string intermediate = files.file("intermediate.pem", bundle({&p.intermediate}));
  const std::string foreign = files.file("foreign.pem", bundle({&p.foreignRoot}));
  const std::string rootDirectory = files.directory("root", {&p.root});
  const std::string intermediateDirectory = files.directory("intermediate", {&p.intermediate});
  const std::string noDirectory = files.directory("empty", {});
  // What the server sends besides its leaf.
  const std::vector<const Cert*> intermediateSent = {&p.intermediate};
  const std::vector<const Cert*> leafAlone;
  // The verified chains, leaf first; none when refused.
  const std::vector<std::string> full = {"host.example", "Test Intermediate", "Test Root"};
  const std::vector<std::string> direct = {"host.example", "Test Root"};
  const std::vector<std::string> toIntermediate = {"host.example", "Test Intermediate"};
  const std::vector<std::string> refused;
  const long unknownIssuer = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  const long expired = X509_V_ERR_CERT_HAS_EXPIRED;
  struct Case {
    const char* name;
    std::string file, directories;
    const Cert& leaf;
    const std::vector<const Cert*>& sent;
    long verifyResult;
    const std::vector<std::string>& chain;
  };
  const std::vector<Case> cases = {
      {"root only in the file", root, noDirectory, p.leaf, intermediateSent, X509_V_OK, full},
      {"root only in the directory", foreign, rootDirectory, p.leaf, intermediateSent, X509_V_OK,
       full},
      {"root in the directory, no file", "", rootDirectory, p.leaf, intermediateSent, X509_V_OK,
       full},
      {"root in the file, no directory", root, "", p.rootLeaf, leafAlone, X509_V_OK, direct},
      // A trusted intermediate ends the chain: libcurl's X509_V_FLAG_PARTIAL_CHAIN.
      {"intermediate not sent, in the file, the root in the directory", intermediate, rootDirectory,
       p.leaf, leafAlone, X509_V_OK, toIntermediate},
      {"intermediate not sent, in the directory, the root in the file", root, intermediateDirectory,
       p.leaf, leafAlone, X509_V_OK, toIntermediate},
      {"only the intermediate trusted, in the file", intermediate, noDirectory, p.leaf, leafAlone,
       X509_V_OK, toIntermediate},
      {"only the intermediate trusted, in the directory", foreign, intermediateDirectory, p.leaf,
       leafAlone, X509_V_OK, toIntermediate},
      {"only the intermediate trusted, no file", "", intermediateDirectory, p.leaf, leafAlone,
       X509_V_OK, toIntermediate},
      {"unknown root", foreign, noDirectory, p.leaf, intermediateSent, unknownIssuer, refused},
      {"intermediate held nowhere", root, rootDirectory, p.leaf, leafAlone, unknownIssuer, refused},
      {"expired leaf, root in the file", root, noDirectory, p.expiredLeaf, leafAlone, expired,
       refused},
      {"expired leaf, root in the directory", foreign, rootDirectory, p.expiredLeaf, leafAlone,
       expired, refused},
      // libssl's verify parameters (the purpose "ssl_server") hold in the second verification.
      {"leaf for clients only, root in the file", root, noDirectory, p.clientOnlyLeaf, leafAlone,
       X509_V_ERR_INVALID_PURPOSE, refused},
      {"leaf for clients only, root in the directory", foreign, rootDirectory, p.clientOnlyLeaf,
       leafAlone, X509_V_ERR_INVALID_PURPOSE, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = handshake(store(c.file, c.directories), c.leaf, c.sent);
    EXPECT_EQ(outcome.accepted, c.verifyResult == X509_V_OK);
    EXPECT_EQ(outcome.verifyResult, c.verifyResult);
    if (outcome.accepted) {
      EXPECT_EQ(outcome.chain, c.chain);
      EXPECT_EQ(outcome.firstError, 0U);
    } else {
      EXPECT_EQ(ERR_GET_REASON(outcome.firstError), SSL_R_CERTIFICATE_VERIFY_FAILED);
    }
  }
}

// The partial chain is libcurl's setting: `openssl verify` agrees with it only when told so.
TEST(TrustStore, TrustsAnIntermediateAloneAsOpensslDoesWithPartialChain) {
  const Pki& p = pki();
  const Files files;
  const std::string intermediate = files.file("intermediate.pem", bundle({&p.intermediate}));
  const std::string leaf = files.file("leaf.pem", pemOf(p.leaf));
  EXPECT_TRUE(opensslVerifies("-partial_chain -CAfile " + intermediate, leaf));
  EXPECT_FALSE(opensslVerifies("-CAfile " + intermediate, leaf));
}

// The host name libssl checks (SSL_set1_host) is checked by whichever verification settles the
// chain, the second one included, and the name that matched reaches the connection.
TEST_P(TrustStoreBothWays, ChecksTheHostNameAndKeepsTheNameThatMatched) {
  const Pki& p = pki();
  const Files files;
  const std::string root = files.file("root.pem", bundle({&p.root}));
  const std::string rootDirectory = files.directory("root", {&p.root});
  const std::string noDirectory = files.directory("empty", {});
  for (const std::string& directory : {noDirectory, rootDirectory}) {
    SCOPED_TRACE(directory);
    TrustStore& trust = store(root, directory);
    const Outcome matched = handshake(trust, p.rootLeaf, {}, {.host = "host.example"});
    EXPECT_TRUE(matched.accepted);
    EXPECT_EQ(matched.peername, "host.example");
    const Outcome other = handshake(trust, p.otherHostLeaf, {}, {.host = "host.example"});
    EXPECT_FALSE(other.accepted);
    EXPECT_EQ(other.verifyResult, X509_V_ERR_HOSTNAME_MISMATCH);
  }
}

// A verify callback set on the TLS context is called by the second verification as well, with
// the connection it belongs to; here one that lets an expired certificate pass.
struct CallbackSeen {
  static inline int calls = 0;              // NOLINT(*-avoid-non-const-global-variables)
  static inline bool sawConnection = true;  // NOLINT(*-avoid-non-const-global-variables)
};

int letExpiredPass(int preverified, X509_STORE_CTX* context) {
  ++CallbackSeen::calls;
  if (X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()) == nullptr) {
    CallbackSeen::sawConnection = false;
  }
  return preverified != 0 || X509_STORE_CTX_get_error(context) == X509_V_ERR_CERT_HAS_EXPIRED ? 1
                                                                                              : 0;
}

TEST(TrustStore, CallsTheContextsVerifyCallbackWithItsConnection) {
  const Pki& p = pki();
  const Files files;
  const std::string root = files.file("root.pem", bundle({&p.root}));
  const std::string noDirectory = files.directory("empty", {});
  TrustStore trust(root, noDirectory);
  CallbackSeen::calls = 0;
  CallbackSeen::sawConnection = true;
  const Outcome outcome = handshake(trust, p.expiredLeaf, {}, {.callback = letExpiredPass});
  EXPECT_TRUE(outcome.accepted);
  EXPECT_GT(CallbackSeen::calls, 0);
  EXPECT_TRUE(CallbackSeen::sawConnection);
}

// A failed first attempt leaves nothing on OpenSSL's error queue: libcurl words a failed
// handshake after the queue's first entry, which must be libssl's "certificate verify failed"
// (and then the verification's error), not what the first attempt met, here a hashed file in the
// directory that is no certificate.
TEST(TrustStore, LeavesNoErrorOfTheFirstAttempt) {
  const Pki& p = pki();
  const Files files;
  const std::string root = files.file("root.pem", bundle({&p.root}));
  const std::string directory = files.directory("broken", {});
  files.file(joined({"broken/", hashedName(p.root), ".0"}), "not a certificate\n");
  TrustStore trust(root, directory);
  const Outcome expired = handshake(trust, p.expiredLeaf, {});
  EXPECT_EQ(expired.verifyResult, X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(ERR_GET_LIB(expired.firstError), ERR_LIB_SSL);
  EXPECT_EQ(ERR_GET_REASON(expired.firstError), SSL_R_CERTIFICATE_VERIFY_FAILED);
  const Outcome accepted = handshake(trust, p.rootLeaf, {});
  EXPECT_TRUE(accepted.accepted);
  EXPECT_EQ(accepted.firstError, 0U);
}

// The files under a name's hash are read as OpenSSL's lookup reads them: each up to an object
// that does not decode (keeping those before it), text and keys skipped, and the next file read
// whatever the one before held. Where the lookup finds nothing, the error is the one of a name
// found nowhere, and nothing of the files is left on the error queue. Each layout both ways,
// with a CA file that cannot help and with none, and as `openssl verify -CApath` sees it.
TEST_P(TrustStoreBothWays, ReadsTheHashedFilesOfANameAsOpensslDoes) {
  const Pki& p = pki();
  const Files files;
  const std::string foreign = files.file("foreign.pem", bundle({&p.foreignRoot}));
  const std::string leaf = files.file("leaf.pem", pemOf(p.rootLeaf));
  const std::string root = pemOf(p.root);
  const std::string broken(kBrokenCertificate);
  struct Case {
    const char* name;
    std::vector<std::string> hashedFiles;  // <hash>.0, <hash>.1, ... of the root's name
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"junk, then the root", {"junk\n", root}, true},
      {"junk alone", {"junk\n"}, false},
      {"an empty file, then the root", {"", root}, true},
      {"a certificate that does not decode, then the root", {broken, root}, true},
      {"one file: a certificate that does not decode and the root", {broken + root}, false},
      {"one file: the root and a certificate that does not decode", {root + broken}, true},
      {"one file: text, a key and the root", {"text\n" + keyPemOf(p.root) + root}, true},
      {"another CA, then the root", {pemOf(p.foreignRoot), root}, true},
  };
  int serial = 0;
  for (const Case& c : cases) {
    const std::string directory = files.directory("dir" + std::to_string(++serial), {});
    for (std::size_t suffix = 0; suffix < c.hashedFiles.size(); ++suffix) {
      files.file(joined({"dir", std::to_string(serial), "/", hashedName(p.root), ".",
                         std::to_string(suffix)}),
                 c.hashedFiles[suffix]);
    }
    EXPECT_EQ(opensslVerifies("-CApath " + directory, leaf), c.accepted) << c.name;
    for (const std::string& file : {foreign, std::string()}) {
      SCOPED_TRACE(joined({c.name, ", ", file.empty() ? "no file" : "a file"}));
      const Outcome outcome = handshake(store(file, directory), p.rootLeaf, {});
      EXPECT_EQ(outcome.accepted, c.accepted);
      if (c.accepted) {
        EXPECT_EQ(outcome.firstError, 0U);
      } else {
        EXPECT_EQ(outcome.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        EXPECT_EQ(ERR_GET_LIB(outcome.firstError), ERR_LIB_SSL);
        EXPECT_EQ(ERR_GET_REASON(outcome.firstError), SSL_R_CERTIFICATE_VERIFY_FAILED);
      }
    }
  }
}

// Among the files OpenSSL would open for a name, one that is not a regular file (a FIFO nobody
// writes, which would block the lookup, or a directory) makes the name found nowhere in the
// directories: the CA file must hold it. Certificates are looked up under <hash>.0, <hash>.1, ...,
// revocation lists, when a context asks for them (X509_V_FLAG_CRL_CHECK), under <hash>.r0, ...
// The names are OpenSSL's "%08lx" hashes, so a CA whose hash starts with 0 is looked for under
// eight digits, not seven.
TEST_P(TrustStoreBothWays, FindsNoNameWhoseHashedFilesAreNotAllRegular) {
  const Pki& p = pki();
  ASSERT_EQ(hashedName(p.zeroHashCa).front(), '0');
  ASSERT_NE(hashedName(p.otherHashCa).front(), '0');
  const Files files;
  const std::string foreign = files.file("foreign.pem", bundle({&p.foreignRoot}));
  struct Case {
    const char* name;
    const Cert& ca;
    const Cert& leaf;
    bool revocationList;  // the CA's list is looked for, and held where the CA is
    long notFound;        // the error when the name is found nowhere
  };
  const std::vector<Case> cases = {
      {"a CA whose hash starts with 0", p.zeroHashCa, p.zeroHashLeaf, false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"a CA whose hash does not start with 0", p.otherHashCa, p.otherHashLeaf, false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"a revocation list", p.root, p.rootLeaf, true, X509_V_ERR_UNABLE_TO_GET_CRL},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Client client = {.flags = c.revocationList ? X509_V_FLAG_CRL_CHECK : 0UL};
    const std::string crl = c.revocationList ? pemOf(makeCrl(c.ca, nullptr)) : "";
    const std::string stem = hashedName(c.ca) + (c.revocationList ? ".r" : ".");
    const std::string n = std::to_string(++serial);
    // A hashed directory holding the CA (and its list at <hash>.r0).
    const auto holding = [&](const std::string& name) {
      std::string directory = files.directory(name + n, {&c.ca});
      if (c.revocationList) files.file(joined({name, n, "/", stem, "0"}), crl);
      return directory;
    };
    const std::string plain = holding("plain");
    const std::string withFifo = holding("fifo");
    ASSERT_EQ(::mkfifo(joined({withFifo, "/", stem, "1"}).c_str(), 0600), 0);
    const std::string withDirectory = holding("dir");
    fs::create_directory(joined({withDirectory, "/", stem, "1"}));
    const std::string caFile = files.file(joined({"ca", n, ".pem"}), bundle({&c.ca}) + crl);
    EXPECT_TRUE(handshake(store(foreign, plain), c.leaf, {}, client).accepted);
    // A FIFO that the lookup opened would block it: only after the other case passes.
    for (const std::string& guarded : {withDirectory, withFifo}) {
      if (HasFailure()) break;
      SCOPED_TRACE(guarded);
      const Outcome outcome = handshake(store(foreign, guarded), c.leaf, {}, client);
      EXPECT_FALSE(outcome.accepted);
      EXPECT_EQ(outcome.verifyResult, c.notFound);
      EXPECT_TRUE(handshake(store(caFile, guarded), c.leaf, {}, client).accepted);
    }
    // OpenSSL's own lookup finds the CA and its list under the same names.
    const std::string leafFile = files.file(joined({"leaf", n, ".pem"}), pemOf(c.leaf));
    EXPECT_TRUE(
        opensslVerifies((c.revocationList ? "-crl_check -CApath " : "-CApath ") + plain, leafFile));
  }
}

// The CA file's revocation lists are read with its certificates, as OpenSSL's
// X509_load_cert_crl_file reads them; a file that holds only revocation lists is a usable one.
TEST_P(TrustStoreBothWays, ReadsTheRevocationListsOfTheCaFile) {
  const Pki& p = pki();
  const Files files;
  const std::string noDirectory = files.directory("empty", {});
  const std::string rootDirectory = files.directory("root", {&p.root});
  const std::string revoking =
      files.file("revoking.pem", bundle({&p.root}) + pemOf(makeCrl(p.root, &p.rootLeaf)));
  const std::string crlOnly = files.file("crl-only.pem", pemOf(makeCrl(p.root, nullptr)));
  TrustStore& trust = store(revoking, noDirectory);
  const Outcome revoked = handshake(trust, p.rootLeaf, {}, {.flags = X509_V_FLAG_CRL_CHECK});
  EXPECT_FALSE(revoked.accepted);
  EXPECT_EQ(revoked.verifyResult, X509_V_ERR_CERT_REVOKED);
  EXPECT_TRUE(handshake(trust, p.otherHostLeaf, {}, {.flags = X509_V_FLAG_CRL_CHECK}).accepted);

  // Needed by a chain the directory cannot settle, a file of revocation lists alone is read and
  // found to hold no anchor, not refused as a file without certificates.
  TrustStore& lists = store(crlOnly, noDirectory);
  const Outcome unknown = handshake(lists, p.rootLeaf, {});
  EXPECT_EQ(unknown.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_TRUE(lists.usable());
  EXPECT_TRUE(handshake(store(crlOnly, rootDirectory), p.rootLeaf, {}).accepted);
  const std::string leaf = files.file("leaf.pem", pemOf(p.rootLeaf));
  EXPECT_TRUE(opensslVerifies(joined({"-CAfile ", crlOnly, " -CApath ", rootDirectory}), leaf));
  EXPECT_FALSE(opensslVerifies("-crl_check -CAfile " + revoking, leaf));
}

// The directories are a list separated by ':', whose empty entries OpenSSL skips; each entry is
// looked in, and guarded, as a directory given alone.
TEST_P(TrustStoreBothWays, ReadsEveryDirectoryOfAListWithEmptyEntries) {
  const Pki& p = pki();
  const Files files;
  const std::string foreign = files.file("foreign.pem", bundle({&p.foreignRoot}));
  const std::string first = files.directory("first", {&p.foreignRoot});
  const std::string rootDirectory = files.directory("root", {&p.root});
  const std::string guarded = files.directory("guarded", {&p.root});
  fs::create_directory(joined({guarded, "/", hashedName(p.root), ".1"}));
  const std::string leaf = files.file("leaf.pem", pemOf(p.rootLeaf));
  for (const std::string& list :
       {joined({first, "::", rootDirectory}), joined({":", first, ":", rootDirectory, ":"}),
        joined({first, ":::", rootDirectory, "::"})}) {
    EXPECT_TRUE(handshake(store(foreign, list), p.rootLeaf, {}).accepted) << list;
    EXPECT_TRUE(
        opensslVerifies("", leaf, joined({"SSL_CERT_FILE=", foreign, " SSL_CERT_DIR=", list})))
        << list;
  }
  for (const std::string& list :
       {joined({first, "::", guarded}), joined({":", first, ":", guarded, ":"})}) {
    EXPECT_FALSE(handshake(store(foreign, list), p.rootLeaf, {}).accepted) << list;
  }
}

// An empty entry of the list names no directory, so "/<hash>.0" is never looked at, as OpenSSL
// never opens it: shown in a child process whose root is a directory of the test's (chroot, in a
// user namespace of its own where the test has no root rights), with a directory in the way
// under the root CA's hashed name at "/".
TEST(TrustStore, LooksInNoDirectoryForAnEmptyEntry) {
  const Pki& p = pki();
  const Files files;
  files.file("foreign.pem", bundle({&p.foreignRoot}));
  files.directory("ca", {&p.root});
  fs::create_directory(files.root() / joined({hashedName(p.root), ".0"}));
  constexpr int kCannotChangeRoot = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::chroot(files.root().c_str()) != 0 &&
        (::unshare(CLONE_NEWUSER) != 0 || ::chroot(files.root().c_str()) != 0)) {
      ::_exit(kCannotChangeRoot);
    }
    if (::chdir("/") != 0) ::_exit(2);
    bool allAccepted = true;
    for (const char* list : {"::/ca", "/ca:", ":/ca", "/ca::/ca"}) {
      TrustStore trust("/foreign.pem", list);
      allAccepted = allAccepted && handshake(trust, p.rootLeaf, {}).accepted;
    }
    ::_exit(allAccepted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotChangeRoot) GTEST_SKIP() << "cannot change the root directory";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a chain was refused";
}

// A CA file that cannot be used: from the start when it does not open or is no regular file;
// when first needed (up front, at the start) when it holds no certificate or an object that does
// not decode. Every connection then fails with libcurl's words for it.
TEST_P(TrustStoreBothWays, RefusesACaFileItCannotUse) {
  const Pki& p = pki();
  const Files files;
  const std::string rootDirectory = files.directory("root", {&p.root});
  const auto expectRefused = [](TrustStore& trust, const std::string& file) {
    EXPECT_FALSE(trust.usable());
    EXPECT_EQ(trust.error(), "error setting certificate file: " + file);
    const ContextPtr context(SSL_CTX_new(TLS_client_method()));
    EXPECT_FALSE(trust.attach(context.get()));
    EXPECT_EQ(trust.complete(), nullptr);
  };
  const std::string missing = (files.root() / "missing.pem").string();
  const std::string fifo = (files.root() / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string aDirectory = rootDirectory;
  for (const std::string& file : {missing, fifo, aDirectory}) {
    SCOPED_TRACE(file);
    // Opening a FIFO nobody writes must not wait: made on a thread of its own, unblocked by
    // opening its other end should it wait after all.
    auto made =
        std::async(std::launch::async, [&]() -> TrustStore& { return store(file, rootDirectory); });
    if (made.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the store waits on the file";
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // NOLINT(*-vararg)
      made.wait();
      ::close(writer);
    }
    expectRefused(made.get(), file);
  }

  // A file without certificates is refused, and so is one with an object that does not decode,
  // before or after the certificates that do, as `openssl verify -CAfile` refuses them.
  const std::string empty = files.file("empty.pem", "");
  const std::string noCertificate = files.file("text.pem", "no certificate here\n");
  const std::string brokenLast =
      files.file("broken-last.pem", joined({pemOf(p.root), kBrokenCertificate}));
  const std::string brokenFirst =
      files.file("broken-first.pem", joined({kBrokenCertificate, pemOf(p.root)}));
  const std::string rootLeaf = files.file("root-leaf.pem", pemOf(p.rootLeaf));
  for (const std::string& file : {empty, noCertificate, brokenLast, brokenFirst}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(opensslVerifies("-CAfile " + file, rootLeaf));
    TrustStore& trust = store(file, rootDirectory);
    if (GetParam() == Loading::onDemand) {  // usable until a chain needs the file
      EXPECT_TRUE(trust.usable());
      EXPECT_TRUE(handshake(trust, p.rootLeaf, {}).accepted);  // the directory settles it
      EXPECT_TRUE(trust.usable());
      EXPECT_FALSE(handshake(trust, p.leaf, {}).accepted);  // this chain needs the file
    }
    expectRefused(trust, file);
  }
}

// The whole CA file is read, in as many reads as it takes (Debian's bundle is some 200 KiB).
TEST_P(TrustStoreBothWays, ReadsALongCaFileToItsEnd) {
  const Pki& p = pki();
  const Files files;
  std::string pem;
  while (pem.size() < std::size_t{48} * 1024) pem += pemOf(p.foreignRoot);
  pem += pemOf(p.root);
  const std::string file = files.file("long.pem", pem);
  const std::string noDirectory = files.directory("empty", {});
  EXPECT_TRUE(handshake(store(file, noDirectory), p.rootLeaf, {}).accepted);
}

// Asked for a name the file and a directory both hold, a store with everything loaded takes the
// file's certificate alone; on demand, a chain the directories prove is accepted first.
TEST(TrustStore, ProvesFromTheDirectoriesFirstOnDemand) {
  const Pki& p = pki();
  const Files files;
  const std::string impostor = files.file("impostor.pem", bundle({&p.impostor}));
  const std::string rootDirectory = files.directory("root", {&p.root});
  TrustStore onDemand(impostor, rootDirectory);
  EXPECT_TRUE(handshake(onDemand, p.rootLeaf, {}).accepted);
  TrustStore upFront(impostor, rootDirectory);
  load(upFront, Loading::upFront);
  EXPECT_FALSE(handshake(upFront, p.rootLeaf, {}).accepted);
  const std::string leaf = files.file("leaf.pem", pemOf(p.rootLeaf));
  EXPECT_FALSE(opensslVerifies(joined({"-CAfile ", impostor, " -CApath ", rootDirectory}), leaf));
}

// The file is decoded once for the run, however many chains need it.
TEST(TrustStore, DecodesTheFileOnce) {
  const Pki& p = pki();
  const Files files;
  const std::string root = files.file("root.pem", bundle({&p.root}));
  const std::string noDirectory = files.directory("empty", {});
  TrustStore trust(root, noDirectory);
  EXPECT_TRUE(handshake(trust, p.rootLeaf, {}).accepted);
  X509_STORE* complete = trust.complete();
  ASSERT_NE(complete, nullptr);
  fs::remove(root);
  EXPECT_TRUE(handshake(trust, p.leaf, {&p.intermediate}).accepted);
  EXPECT_EQ(trust.complete(), complete);
}

// A chain check that ends past its deadline fails, on every connection: also once the CA file
// is decoded, or with no file, where a connection is handed the store with everything, and also
// when what the deadline cut short would leave a chain that passes (the root's lookup, here
// behind a trusted intermediate). The deadline is the earlier of the handshake's and the run's.
TEST_P(TrustStoreBothWays, FailsACheckPastItsDeadlineOnEveryConnection) {
  const Pki& p = pki();
  const Files files;
  const std::string root = files.file("root.pem", bundle({&p.root}));
  const std::string intermediate = files.file("intermediate.pem", bundle({&p.intermediate}));
  const std::string rootDirectory = files.directory("root", {&p.root});
  const std::string noDirectory = files.directory("empty", {});
  struct Case {
    const char* name;
    std::string file, directories;
    const Cert& leaf;
  };
  const std::vector<Case> cases = {
      {"the root in the file", root, noDirectory, p.rootLeaf},
      {"the root in the directory, no file", "", rootDirectory, p.rootLeaf},
      {"the intermediate in the file, the root in the directory", intermediate, rootDirectory,
       p.leaf},
  };
  using Clock = std::chrono::steady_clock;
  const Clock::time_point never = Clock::time_point::max();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustStore& trust = store(c.file, c.directories);
    trust.setDeadline(Clock::now() + std::chrono::hours(1), Clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(handshake(trust, c.leaf, {}).accepted);
    EXPECT_FALSE(trust.timedOut());
    // The next connection's handshake began more than its limit ago.
    trust.setDeadline(Clock::now() - std::chrono::seconds(1), never);
    const Outcome late = handshake(trust, c.leaf, {});
    EXPECT_FALSE(late.accepted);
    EXPECT_EQ(late.verifyResult, X509_V_ERR_UNSPECIFIED);
    EXPECT_TRUE(trust.timedOut());

    // The run's limit passed before the handshake's: the first connection already fails.
    TrustStore& overRun = store(c.file, c.directories);
    overRun.setDeadline(never, Clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(handshake(overRun, c.leaf, {}).accepted);
    EXPECT_TRUE(overRun.timedOut());
  }
}

}  // namespace
}  // namespace addrsync::https
