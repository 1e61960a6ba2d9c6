// knCallbackConnection: the engine of a remote child. It binds a call-back
// port, connects to a server and asks it (through its identity, which carries
// the call-back location and a one-time password) to start a node process,
// waits for the server's notice, then accepts the node process's connection
// if it brings the password (others are turned away alone) within a minute.
// Created by its owner and handed to a
// knConnection; owns its password, policy and listening socket.
#ifndef _KN_CALLBACK_CONNECTION_H
#define _KN_CALLBACK_CONNECTION_H

#include <KNAccessPolicy.h>

#include <string>

#include "knStraightConnection.h"

class knCallbackConnection : public knStraightConnection {
 public:
  // Draws the one-time password: 49 bytes from 1 to 255, from getrandom().
  knCallbackConnection();

  // Binds the call-back port, then starts the threads. False when the
  // password could not be drawn, binding or the start failed, or it was
  // started before.
  bool StartThreads(int32 threadPriority, int32 transmissionEncoding) override;
  int SetupConnection() override;
  // Adds the call-back location ("knCallback") and the one-time "password"
  // to the identity sent to the server. The location names the host given
  // by the child's spec message ("knAdvertise"), else the one set with
  // SetAdvertisedHost, else the name under which the server's machine can
  // reach this side of the connection to it.
  void CustomizeIDSpec(KNNodeSpec& spec) override;
  // Before StartThreads; null or "" for none.
  void SetAdvertisedHost(const char* host);

 protected:
  ~knCallbackConnection() override;

 private:
  static const int kPasswordLength = 49;

  // Constant after construction.
  char* password;                // owned; null when none could be drawn
  KNAccessPolicy* acceptPolicy;  // owned; admits only the password
  std::string advertisedHost;    // set before the threads start

  // Set by StartThreads, before the send thread exists; then the send
  // thread's.
  KNNodeSpec acceptSpec;
  int acceptSocket;  // owned until the set-up takes it; -1: none
  bool started;
};

#endif  // _KN_CALLBACK_CONNECTION_H
