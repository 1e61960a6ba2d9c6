/*
 * Turns a node spec into a connected socket whose peer has accepted this side's identity. The send
 * thread looks up the host, connects, runs TLS if credentials were set, sends the spec and waits
 * for one in reply. A step that fails notes its cause through Explain, closes the socket and
 * yields -1. While the attempt lasts the socket stays shown to the engine, so another thread can
 * wake a blocked step.
 */
#include "knStraightConnection.h"

#include <KelpnetDefs.h>
#include <arpa/inet.h>
#include <knFlatObject.h>
#include <knSockIO.h>
#include <knTLSChannel.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "knConnectSocket.h"
#include "knConnectionLog.h"

namespace {

const char kWho[] = "knStraightConnection";

}  // namespace

knStraightConnection::knStraightConnection() {
  std::memset(&setupLocalAddress, 0, sizeof(setupLocalAddress));
}

knStraightConnection::~knStraightConnection() {}

void knStraightConnection::CustomizeIDSpec(KNNodeSpec&) {}

const sockaddr_in& knStraightConnection::GetSetupLocalAddress() const { return setupLocalAddress; }

int knStraightConnection::SetupConnection() {
  // With false, the stop marker does not cut the attempt short; process exit still does. Only a
  // successful socket needs handing on, since a failed attempt has already closed its own.
  const int connected = connectAndIdentify(false);
  if (connected >= 0) UnwatchSetupSocket(connected);
  return connected;
}

int knStraightConnection::connectAndIdentify(bool abandonOnStop) {
  const int connecting = knSocketOpen();
  if (connecting < 0) {
    // Saved first, because printing may overwrite errno.
    const int error = errno;
    knConnectionPrint("knStraightConnection:  socket() failed.\n");
    Explain(kWho, "no socket could be made: %s", std::strerror(error));
    return -1;
  }
  // Refused when a stop that applies has already come. Nothing was shown then, so a plain close is
  // right here, while every later exit must use CloseSetupSocket.
  if (!WatchSetupSocket(connecting, abandonOnStop)) {
    knSocketClose(connecting);
    return -1;
  }
  // A copy, so the removals and CustomizeIDSpec below change only what is sent.
  KNNodeSpec spec = GetNodeSpec();
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16(spec.GetPortNumber()));
  std::string why;
  if (!knLookUpHost(spec.GetHostName(), &address.sin_addr, &why)) {
    knConnectionPrint("knStraightConnection:  Error looking up hostname [%s]\n",
                      spec.GetHostName());
    Explain(kWho, "couldn't look up host name [%s] (port %i): %s", spec.GetHostName(),
            static_cast<int>(spec.GetPortNumber()), why.c_str());
    CloseSetupSocket(connecting);
    return -1;
  }
  const std::string where = knAddressText(address);
  if (knSocketConnect(connecting, address) != 0) {
    const int error = errno;
    knConnectionPrint("knStraightConnection:  connect() failed!\n");
    Explain(kWho, "connect() to [%s] (%s) failed: %s", spec.GetHostName(), where.c_str(),
            std::strerror(error));
    CloseSetupSocket(connecting);
    return -1;
  }
  // Not fatal: the address goes back to family 0, meaning unset. This has to precede
  // CustomizeIDSpec, which may read it.
  if (!knSocketLocalAddress(connecting, &setupLocalAddress))
    std::memset(&setupLocalAddress, 0, sizeof(setupLocalAddress));
  if (const auto& credentials = GetTLSCredentials()) {
    std::string failure;
    if (!knTLSConnect(connecting, *credentials, spec.GetHostName(),
                      system_time() + knTLSHandshakeTimeLimit, &failure)) {
      Explain(kWho, "TLS with [%s] (%s) failed: %s", spec.GetHostName(), where.c_str(),
              failure.c_str());
      CloseSetupSocket(connecting);
      return -1;
    }
  }
  // Where this side keeps its credentials is none of the peer's business.
  spec.GetSpecMessage().RemoveName(KN_NAME_TLSCERT);
  spec.GetSpecMessage().RemoveName(KN_NAME_TLSKEY);
  spec.GetSpecMessage().RemoveName(KN_NAME_TLSCA);
  CustomizeIDSpec(spec);
  knSockIO stream(connecting);
  // A failure with LastError 0 had no socket error behind it and is reported as an oversized spec.
  if (SendFlatObject(&stream, &spec, knFlatObjectSizeLimit) != B_OK) {
    knConnectionPrint("knStraightConnection:  Error sending my KNNodeSpec ID.\n");
    Explain(kWho, "[%s] (%s) took no identity: %s", spec.GetHostName(), where.c_str(),
            stream.LastError() != 0 ? std::strerror(stream.LastError()) : "it is too large");
    CloseSetupSocket(connecting);
    return -1;
  }
  KNNodeSpec reply;
  // Only the reply's arrival counts; its contents are not looked at.
  if (RecvFlatObject(&stream, &reply, knFlatObjectSizeLimit) != B_OK) {
    knConnectionPrint(
        "knStraightConnection:  Didn't get the reply KNNodeSpec! (Guess the server doesn't like me)\n");
    Explain(kWho, "[%s] (%s) did not accept my identity: %s", spec.GetHostName(), where.c_str(),
            stream.LastError() != 0 ? std::strerror(stream.LastError())
                                    : "it closed the connection without an answer");
    CloseSetupSocket(connecting);
    return -1;
  }
  // Still watched: the caller must unwatch it or close it with CloseSetupSocket.
  return connecting;
}
