// A program that leaves connections open when it returns from main, for the
// exit tests. Usage: connection_exit_probe <mode> <port> [count]
//   send <port> <count>  an outgoing session to 127.0.0.1:port; queues <count>
//                        100-byte messages in its looper and returns at once
//   listen               a listening session that nobody will ever connect to
// Prints "returning" just before main returns.
#include <KNDefaultAccessPolicy.h>
#include <KNDirectConnection.h>
#include <KelpnetDefs.h>
#include <Looper.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Never destroyed: the process exits with the connection open.
static KNDirectConnection* openConnection = nullptr;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "send" && argc == 4) {
    BMessage specMessage;
    KNNodeSpec peer("probe-peer", "127.0.0.1", std::atoi(argv[2]), specMessage);
    KNDirectConnection* connection =
        new KNDirectConnection(BMessenger(), peer, true, 10, KN_ENCODING_NONE);
    openConnection = connection;
    const int count = std::atoi(argv[3]);
    // Held while posting, the looper still has all of it queued at exit.
    const BMessenger messenger = connection->GetMessenger();
    if (!messenger.LockTarget()) return 3;
    for (int i = 0; i < count; i++) {
      BMessage message('PROB');
      message.AddInt32("index", i);
      message.AddData("padding", B_RAW_TYPE, std::string(100, 'p').data(), 100);
      if (messenger.SendMessage(&message) != B_OK) return 3;
    }
    BLooper* looper = nullptr;
    messenger.Target(&looper);
    looper->Unlock();
  } else if (mode == "listen") {
    openConnection = new KNDirectConnection(
        BMessenger(), new KNDefaultAccessPolicy(0, 0, "x", 10, KN_ENCODING_NONE), true);
  } else {
    return 2;
  }
  std::printf("returning\n");
  std::fflush(stdout);
  return 0;
}
