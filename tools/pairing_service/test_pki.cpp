/*
 * Builds an X.509 test PKI in memory with OpenSSL. Each certificate gets a fresh P-256 key, is
 * built and signed by makeCert, and is handed out only as PEM text. TestCA keeps nothing but its
 * own certificate and key as PEM, so Issue parses both again on every call before signing with
 * them. Intermediate issues a CA certificate through Issue and wraps the result with the private
 * constructor, so the new TestCA signs with the intermediate's key.
 */
#include "pairing_service/test_pki.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace inkrelay::tools {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Turns a failed OpenSSL step into a std::runtime_error, so callers never receive a partly built
// key or certificate.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "generate key");
  return key;
}

// Writes the key unencrypted into a memory BIO; the bytes are copied into the string before the
// BIO is freed on return.
std::string keyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string certPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The context names both issuer and subject, so a "hash" value can read the subject's public key
// and "keyid:always" can read the issuer's key identifier. X509_add_ext stores its own copy, which
// is why the local extension is freed afterwards.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "make extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds and signs a certificate for key; issuer none means self-signed.
Cert makeCert(const CertSpec& certSpec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  // Shared by every certificate this process makes, so serials count up from 1 and no two
  // certificates from one run share a serial.
  static std::atomic<long> serial{1};
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Offsets are seconds from now: the default spec gives a window from one hour ago to 24 hours
  // ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(certSpec.NotBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(certSpec.NotAfter.count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("inkrelay tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(certSpec.CommonName.c_str()),
                             -1, -1, 0);
  // Without an issuer, the subject name doubles as the issuer name, which is what makes the
  // certificate self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (certSpec.IsCA) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_ext_key_usage,
                 certSpec.ClientAuthOnly ? "clientAuth" : "serverAuth");
  }
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : certSpec.DNSNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : certSpec.IPAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) addExtension(cert.get(), signer, NID_subject_alt_name, san);
  // An issued certificate is signed with the issuer's key, and a self-signed one with its own.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  if (certSpec.CorruptSignature) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert.get());
    // The encoded form is cached at signing; flipping the stored bit reaches it.
    auto* bits = const_cast<ASN1_BIT_STRING*>(sig);
    // Flips the lowest bit of the middle byte, which is byte 35 for a 70-byte signature. The
    // certificate still parses, but its signature no longer verifies.
    bits->data[bits->length / 2] ^= 0x01;
  }
  return cert;
}

}  // namespace

// The root is self-signed and valid from one day ago until 30 days ahead; only its PEM text is
// kept.
TestCA::TestCA(const std::string& commonName) {
  Key key = newKey();
  CertSpec certSpec{.CommonName = commonName,
                    .NotBefore = std::chrono::seconds(-86400),
                    .NotAfter = std::chrono::seconds(30 * 86400),
                    .IsCA = true};
  Cert cert = makeCert(certSpec, key.get(), nullptr, nullptr);
  root_ = IssuedCert{certPEM(cert.get()), keyPEM(key.get())};
}

TestCA::~TestCA() = default;

// Each call parses the root PEM again, makes a new key, and returns the new certificate together
// with that key. A root that fails to parse throws.
IssuedCert TestCA::Issue(const CertSpec& certSpec) const {
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(root_.CertPEM.data(), static_cast<int>(root_.CertPEM.size())), BIO_free);
  Cert root(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(root_.KeyPEM.data(), static_cast<int>(root_.KeyPEM.size())), BIO_free);
  Key rootKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(root && rootKey, "read root");
  Key key = newKey();
  Cert cert = makeCert(certSpec, key.get(), root.get(), rootKey.get());
  return IssuedCert{certPEM(cert.get()), keyPEM(key.get())};
}

TestCA TestCA::Intermediate(const std::string& commonName) const {
  // The intermediate takes CertSpec's default validity, one hour ago to 24 hours ahead, rather
  // than the root's 30 days.
  return TestCA(Issue(CertSpec{.CommonName = commonName, .IsCA = true}));
}

IssuedCert TestCA::SelfSigned(const CertSpec& certSpec) {
  Key key = newKey();
  Cert cert = makeCert(certSpec, key.get(), nullptr, nullptr);
  return IssuedCert{certPEM(cert.get()), keyPEM(key.get())};
}

}  // namespace inkrelay::tools
