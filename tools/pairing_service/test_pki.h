#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace inkrelay::tools {

// What a generated certificate should say. Times are relative to now.
struct CertSpec {
  std::string CommonName = "loopback test";
  std::vector<std::string> DNSNames{};
  std::vector<std::string> IPAddresses{};
  std::chrono::seconds NotBefore{-3600};
  std::chrono::seconds NotAfter{24 * 3600};
  bool IsCA = false;
  // Marks a leaf for client authentication only, which a TLS client refuses
  // for a server.
  bool ClientAuthOnly = false;
  // Flips a bit of the signature, so the chain fails to verify.
  bool CorruptSignature = false;
};

// A certificate and its private key, PEM encoded. Keys are ECDSA P-256,
// generated at run time for tests only.
struct IssuedCert {
  std::string CertPEM;
  std::string KeyPEM;
};

// A throw-away certificate authority made at run time with OpenSSL. Not
// thread-safe; nothing here is ever meant for anything but loopback tests.
class TestCA {
 public:
  explicit TestCA(const std::string& commonName = "inkrelay test root");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CertPEM() const { return root_.CertPEM; }
  // A certificate signed by this CA's key.
  IssuedCert Issue(const CertSpec& certSpec) const;
  // A self-signed certificate that no CA vouches for.
  static IssuedCert SelfSigned(const CertSpec& certSpec);
  // An intermediate authority: its certificate is signed by this CA, and it
  // signs what it issues itself, so a server must send its certificate along.
  TestCA Intermediate(const std::string& commonName) const;

 private:
  explicit TestCA(IssuedCert root) : root_(std::move(root)) {}

  IssuedCert root_;
};

}  // namespace inkrelay::tools
