// A node process on its own: started as a server starts one, with a good,
// damaged or missing startup block, and connected back to a parent that the
// test plays by hand.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <knSockIO.h>
#include <poll.h>

#include <string>
#include <vector>

#include "ServerTestSupport.h"

namespace {

using namespace kntest;

// Both missing-field cases expect this line after the one that names the field, and they compare
// the program's whole output with the two together.
const char kStartFailure[] = "Error starting the new node, aborting!\n";

// A call-back location on this machine, with a one-time password.
KNNodeSpec CallbackTo(int port, const char* password = "one-time") {
  // The password sits in the spec's message, not in a field of its own, so a test that checks it
  // has to read it back through GetSpecMessage().
  BMessage specMessage;
  specMessage.AddString("password", password);
  return KNNodeSpec("", "localhost", port, specMessage);
}

std::string Flat(const BMessage& message) {
  // Flattened bytes may contain zeros, so the string is sized from FlattenedSize() first and its
  // length, not a terminator, marks the end of the block.
  std::string bytes(static_cast<size_t>(message.FlattenedSize()), '\0');
  message.Flatten(&bytes[0], static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// A null argument leaves its field out of the message, which is how the tests build incomplete
// startup blocks.
BMessage StartupMessage(const KNNodeSpec* callback, const BMessage* policy) {
  BMessage startup(KN_INTERNAL_STARTUP);
  if (callback != nullptr) startup.AddFlat(KN_NAME_CALLBACKSPEC, callback);
  if (policy != nullptr) startup.AddMessage(KN_NAME_POLICY, policy);
  return startup;
}

// Callers send several messages over one socket, so the descriptor has to stay open after the
// stream object is gone.
bool SendOnSocket(int socket, const BMessage& message) {
  knSockIO stream(socket);
  return message.Flatten(&stream) == B_OK;
}

// A node process started with `startup` whose parent is the test: it has
// connected to `parent`, identified itself and been answered.
struct ConnectedNode {
  // The listener comes first because the call-back spec needs its port before the program starts.
  // Members are destroyed in reverse order, so it also outlasts the program.
  Listener parent;
  LoadedProgram program;
  KNNodeSpec identity;
  // Stays -1 unless the whole handshake succeeded. A constructor cannot use ASSERT macros, so each
  // test checks this value before it goes on.
  int socket = -1;

  explicit ConnectedNode(const BMessage& policy) {
    const KNNodeSpec callback = CallbackTo(parent.Port());
    if (!program.Start({kProgram},
                       {{KN_INTERNAL_STARTUP, Flat(StartupMessage(&callback, &policy))}}))
      return;
    socket = parent.Accept();
    // The order is fixed: accept, read the node's identity, then answer with one. The first step
    // that fails skips the rest.
    if (socket < 0 || !ReceiveIdentity(socket, identity) || !SendIdentity(socket, KNNodeSpec())) {
      CloseSocket(socket);
      // Without the reset a test would take the closed descriptor for a connected node, and the
      // destructor would close the same number again.
      socket = -1;
    }
  }
  ~ConnectedNode() { CloseSocket(socket); }
};

// Tests that look for the node's printed lines start it with this policy; those that pass an empty
// one check only the socket, the identity or the exit status.
BMessage DebugPolicy() {
  BMessage policy;
  policy.AddString("debug", "1");
  return policy;
}

TEST(NodeProcess, ABlockWithAnotherCodeIsNoStartupData) {
  LoadedProgram program;
  ASSERT_TRUE(program.Start({kProgram}, {{B_MAKE_TYPE_CODE('j', 'u', 'n', 'k'), "whatever"}}));
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_EQ(program.Output(), "KelpnetNode:  Couldn't get startup data!\n");
}

TEST(NodeProcess, ABlockThatIsNoMessageEndsQuietly) {
  LoadedProgram program;
  // The type code is the right one here, so only the content can be at fault. Unlike a wrong code,
  // this prints nothing.
  ASSERT_TRUE(program.Start({kProgram}, {{KN_INTERNAL_STARTUP, std::string(64, '\x5a')}}));
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_EQ(program.Output(), "");
}

TEST(NodeProcess, AStartupMessageLackingAFieldSaysWhichAndEnds) {
  Listener parent;
  const KNNodeSpec callback = CallbackTo(parent.Port());
  // Empty but present: the case without a call-back then lacks exactly one field.
  const BMessage policy;
  struct Case {
    const char* what;
    BMessage startup;
    std::string output;
  };
  const Case cases[] = {
      {"no policy", StartupMessage(&callback, nullptr),
       std::string("No KN_NAME_POLICY in startup message!\n") + kStartFailure},
      {"no call-back", StartupMessage(nullptr, &policy),
       std::string("No KN_NAME_CALLBACKSPEC in startup message!\n") + kStartFailure},
  };
  for (const Case& c : cases) {
    LoadedProgram program;
    ASSERT_TRUE(program.Start({kProgram}, {{KN_INTERNAL_STARTUP, Flat(c.startup)}})) << c.what;
    EXPECT_EQ(program.WaitForExit(), 0) << c.what;
    EXPECT_EQ(program.Output(), c.output) << c.what;
  }
  // Neither tried to connect back.
  EXPECT_EQ(parent.Accept(std::chrono::milliseconds(0)), -1);
}

TEST(NodeProcess, ABlockLargerThanANodeTakesIsRefused) {
  Listener parent;
  const KNNodeSpec callback = CallbackTo(parent.Port());
  BMessage policy;
  policy.AddData("ballast", B_RAW_TYPE, std::string(120000, 'b').data(), 120000);
  const std::string block = Flat(StartupMessage(&callback, &policy));
  // Guards the test itself: the 120000 bytes of ballast alone put the block above 102400, and a
  // smaller block would not exercise the limit.
  ASSERT_GT(block.size(), 102400u);
  LoadedProgram program;
  ASSERT_TRUE(program.Start({kProgram}, {{KN_INTERNAL_STARTUP, block}}));
  EXPECT_EQ(program.WaitForExit(), 0);
  // No waiting is needed, since the process has ended and a connection it had made would already
  // be queued at the listener.
  EXPECT_EQ(parent.Accept(std::chrono::milliseconds(0)), -1);
}

TEST(NodeProcess, WithoutABlockTheProgramIsAServer) {
  LoadedProgram program;
  ASSERT_TRUE(program.Start({kProgram, "port=0", "password=x"}, {}));
  EXPECT_TRUE(program.WaitForOutput("using default access policy.\n")) << program.Output();
  // A server goes on listening, so the test has to end it.
  program.Kill();
}

TEST(NodeProcess, ConnectsBackWithTheCallbackSpecAsItsIdentity) {
  ConnectedNode node(BMessage{});
  ASSERT_GE(node.socket, 0) << node.program.Output();
  const char* password = node.identity.GetSpecMessage().FindString("password");
  ASSERT_NE(password, nullptr);
  EXPECT_STREQ(password, "one-time");
  EXPECT_EQ(node.identity.GetPortNumber(), static_cast<uint32>(node.parent.Port()));
}

TEST(NodeProcess, RunsOneNodeWithIdsTenAndElevenThatIsChristenedByItsParent) {
  ConnectedNode node(DebugPolicy());
  ASSERT_GE(node.socket, 0) << node.program.Output();
  BMessage christening(KN_INTERNAL_NODEPATH);
  christening.AddString(KN_NAME_PATH, "/far");
  // An empty path addresses the receiving node itself, here and in the messages below.
  christening.AddString(KN_NAME_TO, "");
  ASSERT_TRUE(SendOnSocket(node.socket, christening));
  EXPECT_TRUE(node.program.WaitForOutput("[/far] I have been Christened!\n"))
      << node.program.Output();
  // Messages from the parent arrive through the connection, whose id is the
  // second the process drew.
  BMessage hello(B_MAKE_TYPE_CODE('h', 'e', 'l', 'o'));
  hello.AddString(KN_NAME_TO, "");
  ASSERT_TRUE(SendOnSocket(node.socket, hello));
  EXPECT_TRUE(node.program.WaitForOutput("[/far] Message for Me from cid=11..."))
      << node.program.Output();
}

TEST(NodeProcess, EndsWhenItsParentConnectionCloses) {
  ConnectedNode node(DebugPolicy());
  ASSERT_GE(node.socket, 0) << node.program.Output();
  CloseSocket(node.socket);
  // Keeps the destructor from closing the descriptor a second time.
  node.socket = -1;
  EXPECT_EQ(node.program.WaitForExit(), 0);
  EXPECT_NE(node.program.Output().find("Parent closed, so I'm quitting!  Bye bye...\n"),
            std::string::npos)
      << node.program.Output();
}

TEST(NodeProcess, EndsOnQuitAndClosesItsParentConnection) {
  ConnectedNode node(BMessage{});
  ASSERT_GE(node.socket, 0) << node.program.Output();
  BMessage quit(KN_COMMAND_QUIT);
  quit.AddString(KN_NAME_TO, "");
  ASSERT_TRUE(SendOnSocket(node.socket, quit));
  EXPECT_TRUE(WaitForClose(node.socket));
  EXPECT_EQ(node.program.WaitForExit(), 0);
}

TEST(NodeProcess, EndsWhenItsParentCannotBeReached) {
  int port;
  {
    // The listener lives only in this block. Its port was valid a moment ago but nobody listens on
    // it afterwards, so the node's connection attempt fails.
    Listener gone;
    port = gone.Port();
  }
  const KNNodeSpec callback = CallbackTo(port);
  const BMessage policy;
  LoadedProgram program;
  ASSERT_TRUE(
      program.Start({kProgram}, {{KN_INTERNAL_STARTUP, Flat(StartupMessage(&callback, &policy))}}));
  EXPECT_EQ(program.WaitForExit(), 0) << program.Output();
}

}  // namespace
