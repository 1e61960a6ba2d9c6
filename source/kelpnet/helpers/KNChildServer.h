/// @file
/// KNChildServer: the server a program puts its remote children on, named on
/// its command line or started by the program itself; and KNFindArgument, for
/// the program's own `name=VALUE` arguments.
#ifndef _KN_CHILD_SERVER_H
#define _KN_CHILD_SERVER_H

#include <KNLoopbackServer.h>
#include <KNNodeSpec.h>
#include <SupportDefs.h>

#include <string>

/// The value of the last `name=VALUE` word of `argv[1]` to `argv[argc - 1]`
/// (everything after the first '='), or null when none names `name`.
const char* KNFindArgument(int argc, char** argv, const char* name);

/// Where a program's remote children run. `host=NAME port=N password=WORD`
/// on the command line name a running Kelpnet server (port 2958 when none
/// is given; no password for a server that asks none); without `host=` the
/// program starts a KNLoopbackServer of its own, which ends with this object.
/// So one program runs against a real server and, unchanged, on its own:
///
/// @code
/// KNChildServer server;
/// if (server.Start(argc, argv) != B_OK) return 1;
/// KNAddChild(addChildren, server.ChildSpec("far"));
/// @endcode
///
/// Used by one thread at a time.
class KNChildServer {
 public:
  KNChildServer() = default;
  KNChildServer(const KNChildServer&) = delete;
  KNChildServer& operator=(const KNChildServer&) = delete;

  /// Reads `host=`, `port=` and `password=` from the command line, or starts
  /// the server of its own when it names no host. B_OK; B_BAD_VALUE, after
  /// printing why, for an empty `host=` or a port that is not a number from
  /// 1 to 65535;
  /// KNLoopbackServer::Start's error when the own server does not start;
  /// B_ERROR when already started.
  status_t Start(int argc, char** argv);

  /// A remote child named `nodeName` on the server, with its password; once
  /// Start() gave B_OK (before, a spec without a host: a local child).
  KNNodeSpec ChildSpec(const char* nodeName) const;

  /// Whether the server is the program's own (started, and not yet ended).
  bool IsOwn() const { return ownServer.Port() > 0; }
  const std::string& Host() const { return serverHost; }
  int Port() const { return serverPort; }

 private:
  KNLoopbackServer ownServer;
  std::string serverHost;  // empty until started
  int serverPort = -1;
  std::string serverPassword;
  bool hasPassword = false;
};

#endif  // _KN_CHILD_SERVER_H
