/*
 * Builds a certificate authority with OpenSSL and issues certificates from it as PEM files. The
 * constructor of TestAuthority makes a key and a self-signed certificate; Issue makes a new key
 * each time and has the authority sign for it. Both go through MakeCertificate, whose result the
 * caller must free. Failures come back as null, false or empty paths, so callers check Valid and
 * the returned paths. The directory must exist first, and MakeScratchDirectory can provide it.
 */
#include "TestCredentials.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace testsupport {

namespace {

EVP_PKEY* MakeKey() { return EVP_EC_gen("P-256"); }

// Builds one extension from OpenSSL's text form. The context supplies the certificates from which
// values such as "hash" and "keyid:always" are derived, so the public key must be set before this
// is called.
bool AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  // Position -1 appends. The certificate gets its own copy, so the extension is freed whether or
  // not this worked.
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `subject` with `publicKey`, signed by `issuerKey`; the
// issuer's name and extensions come from `issuer` (null: self-signed).
X509* MakeCertificate(const std::string& subject, EVP_PKEY* publicKey, X509* issuer,
                      EVP_PKEY* issuerKey, long validFrom, long validUntil) {
  X509* certificate = X509_new();
  if (certificate == nullptr) return nullptr;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the number fits in 16 bytes as a positive DER integer; otherwise it
  // would need a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Versions count from 0, so 2 means X.509 v3, which extensions require.
  X509_set_version(certificate, 2);
  // Both limits are seconds from now; a negative validUntil gives a certificate that has already
  // expired.
  X509_gmtime_adj(X509_getm_notBefore(certificate), validFrom);
  X509_gmtime_adj(X509_getm_notAfter(certificate), validUntil);
  X509_set_pubkey(certificate, publicKey);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : certificate;
  // The order matters for a self-signed certificate: it is its own issuer, and the authority key
  // identifier is read from the subject key identifier just added.
  bool fine = AddExtension(certificate, signer, NID_subject_key_identifier, "hash") &&
              AddExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    fine = fine && AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE") &&
           AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers the names, dates and extensions set above.
  if (!fine || X509_sign(certificate, issuerKey, EVP_sha256()) == 0) {
    X509_free(certificate);
    return nullptr;
  }
  return certificate;
}

bool WriteCertificate(const std::string& path, X509* certificate) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = PEM_write_X509(file, certificate) == 1;
  // Closes the file even after a failed write, and counts a failed close as failure, since
  // buffered data may only reach the disk then.
  return std::fclose(file) == 0 && written;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  // Masks fopen's usual 0666 down to 0600. The mask belongs to the whole process, so it is put
  // back right after the file is created.
  const mode_t previous = umask(077);
  FILE* file = std::fopen(path.c_str(), "w");
  umask(previous);
  if (file == nullptr) return false;
  const bool written = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(file) == 0 && written;
}

}  // namespace

TestAuthority::TestAuthority(const std::string& directory, const std::string& stem)
    : directory(directory), certificatePath(directory + "/" + stem + "-ca.pem") {
  key = MakeKey();
  if (key != nullptr)
    certificate = MakeCertificate(stem + " CA", key, nullptr, key, -3600, 86400 * 30);
  if (certificate != nullptr && !WriteCertificate(certificatePath, certificate)) {
    // Valid looks only at the pointers, so dropping the certificate is how a failed write is
    // reported.
    X509_free(certificate);
    certificate = nullptr;
  }
}

TestAuthority::~TestAuthority() {
  // Both free functions accept null, so an authority that was only half made can be destroyed too.
  X509_free(certificate);
  EVP_PKEY_free(key);
}

IssuedCredentials TestAuthority::Issue(const std::string& file,
                                       const std::vector<std::string>& names, long validFrom,
                                       long validUntil) {
  if (!Valid()) return {};
  EVP_PKEY* subjectKey = MakeKey();
  if (subjectKey == nullptr) return {};
  X509* issued = MakeCertificate(file, subjectKey, certificate, key, validFrom, validUntil);
  std::string alternatives;
  for (const std::string& name : names) {
    in_addr address;
    if (!alternatives.empty()) alternatives += ",";
    alternatives += (inet_pton(AF_INET, name.c_str(), &address) == 1 ? "IP:" : "DNS:") + name;
  }
  bool fine = issued != nullptr;
  if (fine && !alternatives.empty()) {
    // The new extensions change what MakeCertificate signed, so the certificate is signed again.
    // Without names, the first signature stands.
    fine = AddExtension(issued, certificate, NID_subject_alt_name, alternatives) &&
           AddExtension(issued, certificate, NID_ext_key_usage, "serverAuth,clientAuth") &&
           X509_sign(issued, key, EVP_sha256()) != 0;
  }
  IssuedCredentials paths{directory + "/" + file + ".pem", directory + "/" + file + ".key"};
  fine = fine && WriteCertificate(paths.certificate, issued) && WriteKey(paths.key, subjectKey);
  X509_free(issued);
  EVP_PKEY_free(subjectKey);
  return fine ? paths : IssuedCredentials{};
}

std::vector<std::string> LocalNames() {
  char host[256] = {};
  // One byte less than the buffer, so a name cut short still ends in a zero.
  gethostname(host, sizeof host - 1);
  return {"localhost", host, "127.0.0.1"};
}

std::string MakeScratchDirectory(const std::string& stem) {
  std::error_code error;
  std::string pattern = (std::filesystem::temp_directory_path(error) /
                         (stem + "-" + std::to_string(getpid()) + "-XXXXXX"))
                            .string();
  // mkdtemp replaces the six X characters in place, so the pattern itself becomes the name of the
  // new directory.
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

void RemoveDirectory(const std::string& directory) {
  std::error_code error;
  // Skips the empty name that MakeScratchDirectory gives on failure; passing an error code keeps
  // file system errors from throwing.
  if (!directory.empty()) std::filesystem::remove_all(directory, error);
}

}  // namespace testsupport
