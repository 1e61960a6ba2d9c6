// NodeApplication: the application object of a node process. It builds the
// process's one node and the connection back to the node's parent (the
// client that asked a server for it); the node's end ends the application.
// Created, run and deleted by the program's main thread.
#ifndef _NODE_APPLICATION_H
#define _NODE_APPLICATION_H

#include <Application.h>
#include <Message.h>
#include <Messenger.h>

class knConnection;
class knNode;

class NodeApplication : public BApplication {
 public:
  // Builds and starts the connection and the node from the startup message
  // ("knCallback", "knPolicy"); on failure prints why and quits as soon as
  // it runs.
  explicit NodeApplication(const BMessage& startupMessage);
  // Tells the node, then the connection, to quit, each only while it still
  // exists.
  ~NodeApplication() override;

 private:
  // Builds the policy, the connection and the node; false after printing
  // why when one of them cannot be had.
  bool BuildNode(const BMessage& startupMessage);

  // Set by the constructor, then constant; both loopers end by quitting, so
  // they are locked through their messengers.
  knConnection* parentConnection;  // null until built
  knNode* node;                    // null until built
  BMessenger connectionMessenger;
  BMessenger nodeMessenger;
};

#endif  // _NODE_APPLICATION_H
