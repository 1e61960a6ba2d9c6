/*
 * Gets a connection by asking a server to start a process that connects back. The constructor
 * draws a password and builds the policy around it, StartThreads opens the port, and
 * SetupConnection identifies itself to the server, reads the notice and hands the listener to
 * knAcceptConnection's set-up. The connection to the server serves only for that exchange; the
 * socket returned is the one accepted on the call-back port.
 */
#include "knCallbackConnection.h"

#include <KNDefaultAccessPolicy.h>
#include <KelpnetDefs.h>
#include <knSockIO.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "knAcceptConnection.h"
#include "knConnectSocket.h"
#include "knConnectionLog.h"

knCallbackConnection::knCallbackConnection()
    : password(nullptr), acceptPolicy(nullptr), acceptSocket(-1), started(false) {
  uint8 values[kPasswordLength];
  // A failure here shows only later: acceptPolicy stays null and StartThreads refuses.
  if (!knRandomBytes(values, sizeof(values))) return;
  password = static_cast<char*>(std::malloc(kPasswordLength + 1));
  if (password == nullptr) return;
  // Maps each random byte to 1 through 255 so that no zero ends the string early: 0 becomes 1, 254
  // becomes 255, and 255 becomes 1 again.
  for (int i = 0; i < kPasswordLength; i++) password[i] = char(values[i] % 255 + 1);
  password[kPasswordLength] = '\0';
  acceptPolicy = new KNDefaultAccessPolicy(0, 0, password, B_NORMAL_PRIORITY, KN_ENCODING_NONE);
}

knCallbackConnection::~knCallbackConnection() {
  delete acceptPolicy;
  std::free(password);
  knSocketClose(acceptSocket);
}

bool knCallbackConnection::StartThreads(int32 threadPriority, int32 transmissionEncoding) {
  if (acceptPolicy == nullptr) {
    knConnectionPrint("knCallbackConnection:  Error, couldn't draw the one-time password!\n");
    Explain("knCallbackConnection", "the system's random source gave no one-time password");
    return false;
  }
  if (started) return false;
  // Set before binding, so after a failed bind a later call is refused too.
  started = true;
  acceptSpec = acceptPolicy->GetListeningLocation();
  acceptSocket = knAcceptConnection::BindPort(acceptSpec);
  if (acceptSocket < 0) {
    const int error = errno;
    Explain("knCallbackConnection", "no port to be called back on could be opened: %s",
            std::strerror(error));
    return false;
  }
  return knStraightConnection::StartThreads(threadPriority, transmissionEncoding);
}

void knCallbackConnection::SetAdvertisedHost(const char* host) {
  advertisedHost = host != nullptr ? host : "";
}

// An empty name counts as none. When no source applies, the host that BindPort stored stays; the
// port is the bound one in every case.
void knCallbackConnection::CustomizeIDSpec(KNNodeSpec& spec) {
  const char* advertised = spec.GetConstSpecMessage().FindString(KN_NAME_ADVERTISE);
  if (advertised != nullptr && advertised[0] != '\0')
    acceptSpec.SetHostName(advertised);
  else if (!advertisedHost.empty())
    acceptSpec.SetHostName(advertisedHost.c_str());
  else if (GetSetupLocalAddress().sin_family == AF_INET)
    acceptSpec.SetHostName(knReachableName(GetSetupLocalAddress()).c_str());
  spec.GetSpecMessage().AddFlat(KN_NAME_CALLBACKSPEC, &acceptSpec);
  spec.GetSpecMessage().AddString("password", password);
}

int knCallbackConnection::SetupConnection() {
  if (acceptSocket < 0) {
    knConnectionPrint("knCallbackConnection: accept port was never set up???\n");
    return -1;
  }
  // The local variable now owns the listener: each early return below closes it, and the last call
  // takes it over.
  const int listening = acceptSocket;
  acceptSocket = -1;
  const int server = connectAndIdentify(true);
  if (server < 0) {
    knSocketClose(listening);
    return -1;
  }
  knSockIO stream(server);
  BMessage notice;
  const bool noticed = notice.Unflatten(&stream) == B_OK;
  CloseSetupSocket(server);
  if (!noticed) {
    knConnectionPrint(
        "knCallbackConnection:  Error, didn't get the WILLCONNECTBACK from the server!  (Got [%s]?)\n",
        knTypeToString(notice.what));
    const KNNodeSpec server = GetNodeSpec();
    Explain("knCallbackConnection",
            "the server at [%s] port %i admitted me but closed without starting a node process",
            server.GetHostName(), static_cast<int>(server.GetPortNumber()));
    knSocketClose(listening);
    return -1;
  }
  // The port has been listening since StartThreads, so a node process that connects before this
  // call waits in the kernel's queue. The minute counts from here, after the server's notice.
  return knAcceptConnection::SetupConnection(*this, listening, acceptPolicy, knIdentityTimeLimit,
                                             knAcceptConnection::kCallbackWaitLimit);
}
