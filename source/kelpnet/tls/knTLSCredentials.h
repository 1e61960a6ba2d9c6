// knTLSCredentials: what one side of a TLS connection shows and trusts: its
// certificate (with any intermediate certificates after it), the private key
// of that certificate, and the CA certificates that a peer's chain must lead
// to. Loaded once into an OpenSSL context per role (connecting: client,
// accepting: server); immutable afterwards and shared by every connection
// made with it, from any thread.
#ifndef _KN_TLS_CREDENTIALS_H
#define _KN_TLS_CREDENTIALS_H

#include <Message.h>

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

class knTLSCredentials {
 public:
  // Loads the three PEM files. Null, with *why saying which file and why,
  // when one cannot be read, the key is not a regular file or grants any
  // permission to group or others, the key does not belong to the
  // certificate, or the CA file holds no certificate.
  static std::shared_ptr<const knTLSCredentials> Load(const char* certificate, const char* key,
                                                      const char* authority, std::string* why);

  // The credentials a spec message names ("knTLSCert", "knTLSKey",
  // "knTLSCA"), or those of a server's settings ("tls-cert", "tls-key",
  // "tls-ca"). Null with *why empty when none of the three names is there;
  // null with *why set when only some are, or Load failed.
  static std::shared_ptr<const knTLSCredentials> FromSpecMessage(const BMessage& specMessage,
                                                                 std::string* why);
  static std::shared_ptr<const knTLSCredentials> FromSettings(const BMessage& settings,
                                                              std::string* why);

  // Whether `path` may hold a private key: a regular file that only its
  // owner may use. False with *why when not.
  static bool CheckKeyFile(const char* path, std::string* why);

  ~knTLSCredentials();
  knTLSCredentials(const knTLSCredentials&) = delete;
  knTLSCredentials& operator=(const knTLSCredentials&) = delete;

  SSL_CTX* ClientContext() const { return client; }
  SSL_CTX* ServerContext() const { return server; }
  const std::string& CertificatePath() const { return certificatePath; }
  const std::string& AuthorityPath() const { return authorityPath; }

 private:
  knTLSCredentials(SSL_CTX* client, SSL_CTX* server, const char* certificate,
                   const char* authority);

  SSL_CTX* const client;  // owned
  SSL_CTX* const server;  // owned
  const std::string certificatePath;
  const std::string authorityPath;
};

#endif  // _KN_TLS_CREDENTIALS_H
