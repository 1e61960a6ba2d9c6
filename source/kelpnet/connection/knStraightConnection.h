// knStraightConnection: an engine whose send thread connects to the host and
// port of its node spec and passes the identity exchange (sends the node spec as
// its identity, waits for the empty reply spec). Created by its owner and
// handed to a knConnection, which shares it with the engine's threads.
#ifndef _KN_STRAIGHT_CONNECTION_H
#define _KN_STRAIGHT_CONNECTION_H

#include <netinet/in.h>

#include "knSharedConnectionImp.h"

class knStraightConnection : public knSharedConnectionImp {
 public:
  knStraightConnection();

  int SetupConnection() override;
  // Adjusts the identity just before it is sent; here it is sent as it is.
  virtual void CustomizeIDSpec(KNNodeSpec& spec);

  // This side's address of the connection being set up, once connected (for
  // CustomizeIDSpec); unset (family 0) before.
  const sockaddr_in& GetSetupLocalAddress() const;

 protected:
  ~knStraightConnection() override;

  // Connects and identifies; the socket (still shown to the engine as a
  // set-up socket) or -1. `abandonOnStop`: the stop marker ends the attempt.
  int connectAndIdentify(bool abandonOnStop);

 private:
  sockaddr_in setupLocalAddress;  // the send thread's
};

#endif  // _KN_STRAIGHT_CONNECTION_H
