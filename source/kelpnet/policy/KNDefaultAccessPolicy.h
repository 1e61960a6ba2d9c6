// KNDefaultAccessPolicy: the policy used when no other is given. Guards
// connections with an optional password, allows every instantiation and every
// file operation but writing a path with a ".." component, takes code and
// files from a child node only when told to, and carries its parameters
// readable from strings (the five of every policy, the keepalive time and
// advertised host of the connections made under it, and whether children may
// ship code and files in). Its settings never change after construction, so
// any thread may ask it.
#ifndef _KN_DEFAULT_ACCESS_POLICY_H
#define _KN_DEFAULT_ACCESS_POLICY_H

#include <KNAccessPolicy.h>

#include <string>

class KNDefaultAccessPolicy : public KNAccessPolicy {
 public:
  // Starts from the defaults, then reads "port", "debug", "password",
  // "priority", "encoding", "keepalive" (seconds), "advertise" (a host
  // name or address), "childcommands" ("allow": children may ship code and
  // files in) and "tls-cert", "tls-key", "tls-ca" (the TLS credentials of
  // a root node made with it, file paths) (strings, first value of each)
  // when present.
  explicit KNDefaultAccessPolicy(BMessage* archive);
  // `password` is copied; null requires none.
  KNDefaultAccessPolicy(int32 port, int32 debugLevel, const char* password, int32 threadPriority,
                        int32 transmissionEncoding);
  ~KNDefaultAccessPolicy() override;

  KNDefaultAccessPolicy(const KNDefaultAccessPolicy&) = delete;
  KNDefaultAccessPolicy& operator=(const KNDefaultAccessPolicy&) = delete;

  // A new policy (owned by the caller) when the archive names this class.
  static BArchivable* Instantiate(BMessage* archive);

  // For a command line that configures this policy: true when the name is
  // one it reads (the server's own "password-file" included), with *problem
  // then null, or saying what is wrong with `value` (" is not ..."), which
  // the server refuses to start with. Stricter than reading an archive,
  // which takes any text.
  static bool ReadsParameter(const char* name, const char* value, const char** problem);

  status_t Archive(BMessage* archive, bool deep = true) const override;
  const char* GetName() const override;

  // Warns on standard output when no password is set.
  void OnServerStartup() override;
  KNNodeSpec GetListeningLocation() override;
  // With a password set, admits only identities whose first "password" string
  // is exactly the password; compared in time independent of where it differs.
  bool OkayToAcceptConnection(KNNodeSpec& identity) override;
  // False for a path with a ".." component.
  bool OkayToWriteFile(const char* path) override;
  bool OkayToReadFile(const char* path) override;
  bool OkayToInstantiateObject(const BMessage& archive) override;
  int32 GetDefaultDebugLevel() override;
  int32 GetDefaultThreadPriority() override;
  int32 GetDefaultTransmissionEncoding() override;
  // True only when the archive's "childcommands" is "allow".
  bool OkayToAcceptCommandFromChild(const BMessage& command) override;

  // How long the peer of a connection made under this policy may stay
  // silent before the connection closes, in seconds (0: no limit).
  int32 GetKeepAliveSeconds() const;
  // The host that peers are told to connect back to, or null: then each
  // connection names the address it leaves by.
  const char* GetAdvertisedHost() const;
  // The keepalive time and advertised host of `policy` when it is (or
  // derives from) this class; the defaults otherwise.
  static int32 KeepAliveSecondsOf(const KNAccessPolicy* policy);
  static const char* AdvertisedHostOf(const KNAccessPolicy* policy);

 private:
  virtual void _KNDefaultAccessPolicy1();
  virtual void _KNDefaultAccessPolicy2();
  virtual void _KNDefaultAccessPolicy3();
  virtual void _KNDefaultAccessPolicy4();

  // Constant after construction.
  int32 port;
  int32 debugLevel;
  char* password;  // owned; null: none required
  int32 threadPriority;
  int32 transmissionEncoding;
  int32 keepAliveSeconds;
  char* advertisedHost;  // owned; null: none
  bool acceptChildCommands;
  // The server's "bind" setting: the address GetListeningLocation names
  // ("" for every address). Read from the archive, never archived itself:
  // the server's archive carries it as typed.
  std::string bindAddress;
  // "tls-cert", "tls-key", "tls-ca" as read; archived when set.
  std::string tlsSettings[3];
};

#endif  // _KN_DEFAULT_ACCESS_POLICY_H
