// TLS credentials made for one run of a test or benchmark: a CA whose key
// exists only in this process and in a fresh directory, and certificates it
// issues with the names and addresses a test needs, valid or not. Nothing
// here is ever committed. Used from one thread.
#ifndef _KN_TEST_CREDENTIALS_H
#define _KN_TEST_CREDENTIALS_H

#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace testsupport {

// A certificate and its key (mode 0600), as PEM file paths.
struct IssuedCredentials {
  std::string certificate;
  std::string key;
};

class TestAuthority {
 public:
  // Makes a CA named `name` whose certificate is written to
  // `<directory>/<stem>-ca.pem`; `directory` must exist. Valid() tells
  // whether it worked.
  TestAuthority(const std::string& directory, const std::string& stem);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  bool Valid() const { return key != nullptr && certificate != nullptr; }
  const std::string& CertificatePath() const { return certificatePath; }

  // A certificate for `subject` whose subject alternative names are `names`
  // (a dotted IPv4 address becomes an address entry, anything else a DNS
  // name), for both the client and server roles, valid from `validFrom`
  // to `validUntil` seconds from now, written as `<directory>/<file>.pem`
  // and `<file>.key`. Empty paths when it failed.
  IssuedCredentials Issue(const std::string& file, const std::vector<std::string>& names,
                          long validFrom = -3600, long validUntil = 2 * 86400);

 private:
  const std::string directory;
  std::string certificatePath;
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

// The names a peer on this machine dials: "localhost", this machine's host
// name and 127.0.0.1.
std::vector<std::string> LocalNames();

// A new directory under the system's temporary directory, with `stem` and
// the pid in its name; "" when it could not be made.
std::string MakeScratchDirectory(const std::string& stem);
// Removes the directory and everything in it.
void RemoveDirectory(const std::string& directory);

}  // namespace testsupport

#endif  // _KN_TEST_CREDENTIALS_H
