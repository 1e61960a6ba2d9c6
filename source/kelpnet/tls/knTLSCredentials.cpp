#include "knTLSCredentials.h"

#include <KelpnetDefs.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The text of OpenSSL's oldest queued error, which names the cause (the
// later ones name the calls it went through); the queue is emptied.
std::string OpenSSLReason() {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (error == 0) return "no reason given";
  const char* reason = ERR_reason_error_string(error);
  return reason != nullptr ? reason : "unknown OpenSSL error";
}

bool Fail(std::string* why, const std::string& text) {
  *why = text;
  ERR_clear_error();
  return false;
}

// Marks the client's session as confirmed: the server sends its session
// ticket only once it has accepted the client's certificate (see
// knTLSConnect). The session itself is not kept.
int NoteTicket(SSL* ssl, SSL_SESSION*) {
  bool* confirmed = static_cast<bool*>(SSL_get_app_data(ssl));
  if (confirmed != nullptr) *confirmed = true;
  return 0;
}

// One role's context: TLS 1.3 only, this side's certificate and key, the
// peer's chain checked against the CA file.
SSL_CTX* MakeContext(bool server, const char* certificate, const char* key, const char* authority,
                     std::string* why) {
  // OpenSSL would tear itself down at exit, while a connection's thread may
  // still be ending and free its context after that: it stays up instead,
  // as the process's memory goes with the process anyway.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (context == nullptr) {
    Fail(why, "no TLS context could be made: " + OpenSSLReason());
    return nullptr;
  }
  bool fine = SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1;
  if (!fine) {
    Fail(why, "TLS 1.3 is not available: " + OpenSSLReason());
  } else if (SSL_CTX_use_certificate_chain_file(context, certificate) != 1) {
    fine = Fail(why, std::string("certificate [") + certificate + "]: " + OpenSSLReason());
  } else if (SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1 &&
             ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    fine = Fail(why, std::string("key [") + key + "]: " + OpenSSLReason());
  } else if (SSL_CTX_check_private_key(context) != 1) {
    fine = Fail(
        why, std::string("key [") + key + "] does not belong to certificate [" + certificate + "]");
  } else if (SSL_CTX_load_verify_locations(context, authority, nullptr) != 1) {
    fine = Fail(why, std::string("CA [") + authority + "]: " + OpenSSLReason());
  }
  if (!fine) {
    SSL_CTX_free(context);
    return nullptr;
  }
  // An end of stream without a closing alert ends a connection as a plain
  // peer's close does; the framing above notices a message cut short.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // A write takes what fits, as send(2) does, and may be repeated from
  // where the buffer now stands.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (server) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // Exactly one ticket, sent at the end of the handshake: the client's
    // sign that its certificate was accepted. Nothing comes after it.
    SSL_CTX_set_num_tickets(context, 1);
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, NoteTicket);
  }
  return context;
}

std::shared_ptr<const knTLSCredentials> FromNames(const BMessage& message, const char* certName,
                                                  const char* keyName, const char* caName,
                                                  std::string* why) {
  why->clear();
  const char* certificate = message.FindString(certName);
  const char* key = message.FindString(keyName);
  const char* authority = message.FindString(caName);
  if (certificate == nullptr && key == nullptr && authority == nullptr) return nullptr;
  if (certificate == nullptr || key == nullptr || authority == nullptr) {
    *why = std::string(certName) + ", " + keyName + " and " + caName + " go together";
    return nullptr;
  }
  return knTLSCredentials::Load(certificate, key, authority, why);
}

}  // namespace

knTLSCredentials::knTLSCredentials(SSL_CTX* client, SSL_CTX* server, const char* certificate,
                                   const char* authority)
    : client(client), server(server), certificatePath(certificate), authorityPath(authority) {}

knTLSCredentials::~knTLSCredentials() {
  SSL_CTX_free(client);
  SSL_CTX_free(server);
}

bool knTLSCredentials::CheckKeyFile(const char* path, std::string* why) {
  struct stat status;
  if (stat(path, &status) != 0)
    return Fail(why, std::string("key [") + path + "]: " + std::strerror(errno));
  if (!S_ISREG(status.st_mode))
    return Fail(why, std::string("key [") + path + "] is not a regular file");
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return Fail(why,
                std::string("key [") + path +
                    "] may be used by others than its owner (allow its owner only: chmod 600)");
  return true;
}

std::shared_ptr<const knTLSCredentials> knTLSCredentials::Load(const char* certificate,
                                                               const char* key,
                                                               const char* authority,
                                                               std::string* why) {
  if (!CheckKeyFile(key, why)) return nullptr;
  SSL_CTX* client = MakeContext(false, certificate, key, authority, why);
  if (client == nullptr) return nullptr;
  SSL_CTX* server = MakeContext(true, certificate, key, authority, why);
  if (server == nullptr) {
    SSL_CTX_free(client);
    return nullptr;
  }
  return std::shared_ptr<const knTLSCredentials>(
      new knTLSCredentials(client, server, certificate, authority));
}

std::shared_ptr<const knTLSCredentials> knTLSCredentials::FromSpecMessage(
    const BMessage& specMessage, std::string* why) {
  return FromNames(specMessage, KN_NAME_TLSCERT, KN_NAME_TLSKEY, KN_NAME_TLSCA, why);
}

std::shared_ptr<const knTLSCredentials> knTLSCredentials::FromSettings(const BMessage& settings,
                                                                       std::string* why) {
  return FromNames(settings, "tls-cert", "tls-key", "tls-ca", why);
}
