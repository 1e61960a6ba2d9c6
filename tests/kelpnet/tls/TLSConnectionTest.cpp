// TLS beneath one connection, in this process: a session acceptor with
// credentials and a straight connection with credentials, messages both ways
// under each encoding, every way the handshake can fail (each side ends at
// once with one line naming the peer and the reason), the handshake's
// deadline, credentials that cannot be used, and what a relay between the
// two sees.
#include <KNDefaultAccessPolicy.h>
#include <KNSessionAcceptor.h>
#include <KelpnetDefs.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <knConnection.h>
#include <knSharedConnectionImp.h>
#include <knStraightConnection.h>
#include <knTLSChannel.h>
#include <knTLSCredentials.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionTestSupport.h"
#include "TestCredentials.h"
#include "TestRelay.h"

namespace {

using testsupport::IssuedCredentials;
using testsupport::TestAuthority;

// Runs real sockets on the local host with a server and a client wrapped in small classes, each
// given its credentials before it starts; null credentials mean plain TCP. Both sides report to
// message sinks, where a test waits for an open, a close or a payload message. Failures are read
// in two places: the client's close reason and the acceptor's line on stdout, so capturing has to
// begin before the server starts. The fixture makes two certificate authorities, and its
// credentials trust just the one called trusted.
const char kPassword[] = "bluefinch-under-tls";

std::shared_ptr<const knTLSCredentials> Load(const IssuedCredentials& issued,
                                             const TestAuthority& authority) {
  std::string why;
  auto credentials = knTLSCredentials::Load(issued.certificate.c_str(), issued.key.c_str(),
                                            authority.CertificatePath().c_str(), &why);
  // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. On failure the
  // caller goes on with null, which further down means plain TCP, so look for this message first.
  EXPECT_NE(credentials, nullptr) << why;
  return credentials;
}

// A straight connection looper whose engine uses `credentials`, started at
// once and quit at the end.
class Client {
 public:
  Client(const BMessenger& target, const KNNodeSpec& spec,
         std::shared_ptr<const knTLSCredentials> credentials, int32 encoding = KN_ENCODING_NONE) {
    engine = new knStraightConnection;
    // The credentials must be in the engine before StartThreads sets the connection going.
    engine->SetTLSCredentials(std::move(credentials));
    looper =
        new knConnection(engine, target, -1, 31, BMessage(0), spec, B_NORMAL_PRIORITY, encoding);
    looper->Run();
    // The looper already runs in its own thread, so this call from outside is made under its lock.
    if (looper->Lock()) {
      looper->StartThreads();
      looper->Unlock();
    }
  }
  ~Client() {
    // Quit needs the lock and deletes the looper, so neither an unlock nor a delete follows.
    if (looper->Lock()) looper->Quit();
  }
  status_t Post(const BMessage& message) {
    // SendMessage takes a pointer to a non-const message, hence the copy of the const argument.
    BMessage copy(message);
    return BMessenger(looper).SendMessage(&copy);
  }
  // The tests read this after the close has been reported, which works because the looper lives
  // until the destructor quits it.
  std::string CloseReason() { return looper->GetEngine()->GetCloseReason(); }

 private:
  knStraightConnection* engine;
  knConnection* looper;
};

// A session acceptor on a free port that admits kPassword, with or without
// credentials.
class Server {
 public:
  Server(const BMessenger& target, std::shared_ptr<const knTLSCredentials> credentials)
      : acceptor(target,
                 new KNDefaultAccessPolicy(0, 0, kPassword, B_NORMAL_PRIORITY, KN_ENCODING_NONE),
                 false) {
    // Set before Start, so that the first peer to be accepted already meets TLS.
    acceptor.SetTLSCredentials(std::move(credentials));
    EXPECT_TRUE(acceptor.Start());
  }
  uint16 Port() const { return uint16(acceptor.GetAcceptSpec().GetPortNumber()); }
  KNSessionAcceptor acceptor;
};

// The host serves twice: it is where the client connects and, with TLS, the name or address the
// server's certificate has to contain. A null password leaves the field out.
KNNodeSpec SpecFor(const char* host, uint16 port, const char* password = kPassword) {
  BMessage specMessage;
  if (password != nullptr) specMessage.AddString("password", password);
  return KNNodeSpec("client", host, port, specMessage);
}

class TLSConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    directory = testsupport::MakeScratchDirectory("tls-connection-test");
    ASSERT_FALSE(directory.empty());
    trusted = std::make_unique<TestAuthority>(directory, "trusted");
    stranger = std::make_unique<TestAuthority>(directory, "stranger");
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can take the
    // authorities and the issued files as present.
    ASSERT_TRUE(trusted->Valid() && stranger->Valid());
    serverIssued = trusted->Issue("server", testsupport::LocalNames());
    clientIssued = trusted->Issue("client", testsupport::LocalNames());
    ASSERT_FALSE(serverIssued.certificate.empty() || clientIssued.certificate.empty());
    serverCredentials = Load(serverIssued, *trusted);
    clientCredentials = Load(clientIssued, *trusted);
  }
  void TearDown() override { testsupport::RemoveDirectory(directory); }

 public:
  // Public because the lambdas in the refusal table stand outside the class and read these
  // members.
  std::string directory;
  std::unique_ptr<TestAuthority> trusted, stranger;
  IssuedCredentials serverIssued, clientIssued;
  std::shared_ptr<const knTLSCredentials> serverCredentials, clientCredentials;
  MessageSink serverSink, clientSink;
};

int32 SessionIdOf(const BMessage& event) {
  // Stays -1 when the event carries no id.
  int32 id = -1;
  event.FindInt32(KN_NAME_CID, &id);
  return id;
}

// --- Messages over TLS ---------------------------------------------------------

TEST_F(TLSConnectionTest, CarriesMessagesBothWaysUnderEachEncoding) {
  for (const int32 encoding : {KN_ENCODING_NONE, KN_ENCODING_BATCH, KN_ENCODING_ZLIBLIGHT}) {
    SCOPED_TRACE(encoding);
    // Declared before the server and the client, so the sinks are destroyed after them and outlast
    // whatever they still post.
    MessageSink atServer, atClient;
    Server server(atServer.Messenger(), serverCredentials);
    Client client(atClient.Messenger(), SpecFor("localhost", server.Port()), clientCredentials,
                  encoding);
    ASSERT_TRUE(atClient.WaitFor(KN_CODE_CONNECTIONOPEN));
    ASSERT_TRUE(atServer.WaitFor(KN_CODE_CONNECTIONOPEN));
    // The server's open event carries the session id needed below to send a message back to this
    // client.
    const int32 session = SessionIdOf(atServer.Of(KN_CODE_CONNECTIONOPEN)[0]);

    // A burst of small messages and one of a mebibyte, which takes many
    // records and partial writes.
    std::vector<BMessage> sent;
    for (int32 i = 0; i < 200; i++) sent.push_back(TestMessage(i, 100));
    // A TLS record holds at most 16384 bytes of plaintext, so without compression this takes at
    // least 1048576 / 16384 = 64 records.
    sent.push_back(TestMessage(200, 1 << 20));
    for (const BMessage& message : sent) ASSERT_EQ(B_OK, client.Post(message));
    // Waits for all 201 messages, so the loop below may index `received` up to the size of `sent`.
    ASSERT_TRUE(atServer.WaitFor('TEST', sent.size()));
    const std::vector<BMessage> received = atServer.Of('TEST');
    for (size_t i = 0; i < sent.size(); i++) {
      BMessage expected(sent[i]);
      BMessage got(received[i]);
      // The receiving side has added the session id, which the sender's message lacks; it has to
      // go before the flattened bytes can be equal. Comparing by index checks the order too.
      got.RemoveName(KN_NAME_CID);
      ASSERT_EQ(FlatBytes(expected), FlatBytes(got)) << "message " << i;
    }

    ASSERT_EQ(B_OK, server.acceptor.SendMessageToSession(session, TestMessage(7, 1 << 20)));
    ASSERT_TRUE(atClient.WaitFor('TEST'));
    BMessage back = atClient.Of('TEST')[0];
    back.RemoveName(KN_NAME_CID);
    EXPECT_EQ(FlatBytes(TestMessage(7, 1 << 20)), FlatBytes(back));
  }
}

TEST_F(TLSConnectionTest, TheDialledAddressMustBeNamedToo) {
  Server server(serverSink.Messenger(), serverCredentials);
  // The client checks the certificate against what it dialled, here an address. A certificate that
  // named just the host would be refused.
  Client client(clientSink.Messenger(), SpecFor("127.0.0.1", server.Port()), clientCredentials);
  EXPECT_TRUE(clientSink.WaitFor(KN_CODE_CONNECTIONOPEN));
}

TEST_F(TLSConnectionTest, ThePasswordIsStillRequired) {
  StdoutCapture capture;
  Server server(serverSink.Messenger(), serverCredentials);
  // Good certificates bring both sides through the handshake, but the policy still compares the
  // password, so the server opens no session and the client sees a close.
  Client client(clientSink.Messenger(), SpecFor("localhost", server.Port(), "wrong"),
                clientCredentials);
  ASSERT_TRUE(clientSink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  EXPECT_EQ(0u, clientSink.Count(KN_CODE_CONNECTIONOPEN));
  const bool said = capture.WaitFor("OkayToAcceptConnection() denied the connection");
  EXPECT_TRUE(said) << capture.Finish();
  EXPECT_EQ(0u, serverSink.Count(KN_CODE_CONNECTIONOPEN));
}

// --- Failures ------------------------------------------------------------------

// One way a handshake fails: what each side says.
struct Refusal {
  // Becomes part of the test's name, so it must consist of letters and digits and differ from row
  // to row.
  const char* name;
  // Which credentials each side uses; null: plain TCP.
  std::function<std::shared_ptr<const knTLSCredentials>(TLSConnectionTest&)> server, client;
  // Decides whether the certificate is checked for a host name or for an address.
  const char* dialled;
  const char* serverSays;  // in the acceptor's line
  const char* clientSays;  // in the client's close reason
};

// Adds ways of making credentials with one thing wrong at a time, so that the reason given by the
// refusing side can have a single cause.
class TLSRefusalTest : public TLSConnectionTest, public testing::WithParamInterface<Refusal> {
 public:
  // Credentials issued by `authority` for the local names, valid from
  // `from` to `until` seconds from now.
  std::shared_ptr<const knTLSCredentials> Issued(TestAuthority& authority, const char* file,
                                                 std::vector<std::string> names, long from,
                                                 long until) {
    const IssuedCredentials issued = authority.Issue(file, names, from, until);
    // Whichever authority issued the certificate, the trusted one is loaded as the CA. A side with
    // bad credentials therefore still accepts its peer, and the fault is found by the other side.
    return Load(issued, *trusted);
  }
  std::shared_ptr<const knTLSCredentials> Trusted() { return clientCredentials; }
  std::shared_ptr<const knTLSCredentials> Stranger(const char* file) {
    // Valid from an hour ago until a day from now and with the right names, which leaves the
    // unknown issuer as the one fault.
    return Issued(*stranger, file, testsupport::LocalNames(), -3600, 86400);
  }
  std::shared_ptr<const knTLSCredentials> Expired(const char* file) {
    // The period ran from two hours ago to one hour ago, so it is over when the test starts.
    return Issued(*trusted, file, testsupport::LocalNames(), -7200, -3600);
  }
  std::shared_ptr<const knTLSCredentials> Elsewhere() {
    // Issuer and period are good; neither name matches localhost or 127.0.0.1.
    return Issued(*trusted, "elsewhere", {"elsewhere.invalid", "10.255.255.1"}, -3600, 86400);
  }
};

TEST_P(TLSRefusalTest, EndsAtOnceWithOneLineNamingThePeerAndTheReason) {
  const Refusal& refusal = GetParam();
  StdoutCapture capture;
  Server server(serverSink.Messenger(), refusal.server(*this));
  Client client(clientSink.Messenger(), SpecFor(refusal.dialled, server.Port()),
                refusal.client(*this));
  // Results are gathered first and asserted after Finish(), because gtest writes its failure
  // messages to stdout too and the capture would swallow them.
  const bool closed = clientSink.WaitFor(KN_CODE_CONNECTIONCLOSED);
  const bool said = capture.WaitFor(refusal.serverSays);
  const std::string text = capture.Finish();
  ASSERT_TRUE(closed);
  EXPECT_EQ(0u, clientSink.Count(KN_CODE_CONNECTIONOPEN));
  EXPECT_NE(std::string::npos, client.CloseReason().find(refusal.clientSays))
      << client.CloseReason();
  // The acceptor's one line names the peer's address and says why.
  ASSERT_TRUE(said) << text;
  const size_t at = text.find(refusal.serverSays);
  // Cuts out the line around the match. With the nearest newline before it at 40, the line starts
  // at 41; with none, rfind gives npos, and adding 1 wraps to 0, the start of the text.
  const size_t lineStart = text.rfind('\n', at) + 1;
  // If no newline follows the match, the length comes out far too large and substr stops at the
  // end of the text.
  const std::string line = text.substr(lineStart, text.find('\n', at) - lineStart);
  EXPECT_NE(std::string::npos, line.find("KNSessionAcceptor:  ")) << line;
  EXPECT_NE(std::string::npos, line.find("127.0.0.1 port ")) << line;
  EXPECT_EQ(0u, serverSink.Count(KN_CODE_CONNECTIONOPEN));
}

// The side that finds a fault in a certificate names it, and the other side just learns that it
// was refused. So a bad client certificate puts the reason into the acceptor's line, and a bad
// server certificate puts it into the client's close reason. The last two rows dial the same kind
// of certificate once by host name and once by address, which gives two different mismatch texts.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, TLSRefusalTest,
    testing::Values(
        Refusal{"PlainClientToTLSServer", [](TLSConnectionTest& t) { return t.serverCredentials; },
                [](TLSConnectionTest&) { return nullptr; }, "localhost",
                "failed: the peer does not speak TLS", "did not accept my identity"},
        Refusal{"TLSClientToPlainServer", [](TLSConnectionTest&) { return nullptr; },
                [](TLSConnectionTest& t) { return t.clientCredentials; }, "localhost",
                "it speaks TLS, which this side does not",
                "during the TLS handshake (the peer may not speak TLS)"},
        Refusal{"ClientFromAnUnknownCA", [](TLSConnectionTest& t) { return t.serverCredentials; },
                [](TLSConnectionTest& t) {
                  // The cast holds because this suite runs the functions with a TLSRefusalTest,
                  // although the signature names its base.
                  return static_cast<TLSRefusalTest&>(t).Stranger("stranger-client");
                },
                "localhost", "certificate was refused: unable to get local issuer certificate",
                "the peer refused this side"},
        Refusal{"ServerFromAnUnknownCA",
                [](TLSConnectionTest& t) {
                  // The same stranger on the server's side: now the client does the checking and
                  // gives the reason.
                  return static_cast<TLSRefusalTest&>(t).Stranger("stranger-server");
                },
                [](TLSConnectionTest& t) { return t.clientCredentials; }, "localhost",
                "the peer refused this side",
                "certificate was refused: unable to get local issuer certificate"},
        Refusal{"ExpiredClient", [](TLSConnectionTest& t) { return t.serverCredentials; },
                [](TLSConnectionTest& t) {
                  return static_cast<TLSRefusalTest&>(t).Expired("expired-client");
                },
                "localhost", "certificate was refused: certificate has expired",
                "the peer refused this side"},
        Refusal{"ExpiredServer",
                [](TLSConnectionTest& t) {
                  return static_cast<TLSRefusalTest&>(t).Expired("expired-server");
                },
                [](TLSConnectionTest& t) { return t.clientCredentials; }, "localhost",
                "the peer refused this side", "certificate was refused: certificate has expired"},
        Refusal{"ServerNamesAnotherHost",
                [](TLSConnectionTest& t) { return static_cast<TLSRefusalTest&>(t).Elsewhere(); },
                [](TLSConnectionTest& t) { return t.clientCredentials; }, "localhost",
                "the peer refused this side", "certificate was refused: hostname mismatch"},
        Refusal{"ServerNamesAnotherAddress",
                [](TLSConnectionTest& t) { return static_cast<TLSRefusalTest&>(t).Elsewhere(); },
                [](TLSConnectionTest& t) { return t.clientCredentials; }, "127.0.0.1",
                "the peer refused this side", "certificate was refused: IP address mismatch"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(TLSConnectionTest, AServerThatNeverAnswersTheHandshakeEndsItAtItsDeadline) {
  TestListener silent;
  Client client(clientSink.Messenger(), SpecFor("localhost", silent.Port()), clientCredentials);
  // The accepted socket stays open and silent until the end. Closing it sooner would end the
  // handshake through a lost connection instead of the deadline.
  const int peer = silent.Accept();
  ASSERT_GE(peer, 0);
  // The handshake limit is 10 seconds, so the test takes about that long and the sink's wait has
  // to exceed it.
  ASSERT_TRUE(clientSink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  EXPECT_NE(std::string::npos, client.CloseReason().find("no TLS handshake within 10 seconds"))
      << client.CloseReason();
  CloseSocket(peer);
}

TEST_F(TLSConnectionTest, ClientWithoutACertificateIsRefused) {
  StdoutCapture capture;
  Server server(serverSink.Messenger(), serverCredentials);
  // A client that offers no certificate at all, made with OpenSSL directly.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  SSL_CTX_load_verify_locations(context, trusted->CertificatePath().c_str(), nullptr);
  const int socket = ConnectTo(server.Port());
  ASSERT_GE(socket, 0);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, socket);
  // The result is not looked at: in TLS 1.3 the client finishes its part before the server has
  // judged the missing certificate, so this may succeed. The refusal then shows at the read below.
  SSL_connect(ssl);
  char byte;
  EXPECT_LE(SSL_read(ssl, &byte, 1), 0) << "the server sends nothing but its refusal";
  SSL_free(ssl);
  SSL_CTX_free(context);
  // SSL_set_fd leaves the socket to the caller, so SSL_free has not closed it.
  CloseSocket(socket);
  const bool said = capture.WaitFor("failed: peer did not return a certificate");
  EXPECT_TRUE(said) << capture.Finish();
  EXPECT_EQ(0u, serverSink.Count(KN_CODE_CONNECTIONOPEN));
}

// --- Credentials from the script -----------------------------------------------

TEST_F(TLSConnectionTest, TheCredentialsScriptMakesACAAndCertificatesThatConnect) {
  const std::string made = directory + "/made";
  const std::string script = KN_SOURCE_DIR "/scripts/make-credentials";
  // Each argument gives a file name and, after the equals sign, the names its certificate is to
  // carry.
  ASSERT_EQ(0, std::system((script + " " + made + " server=localhost,127.0.0.1 client=localhost" +
                            " >/dev/null")
                               .c_str()));
  // A second run adds a host under the same CA.
  ASSERT_EQ(0, std::system((script + " " + made + " late=127.0.0.1 >/dev/null").c_str()));
  for (const char* key : {"/ca.key", "/server.key", "/client.key", "/late.key"}) {
    struct stat status;
    ASSERT_EQ(0, stat((made + key).c_str(), &status)) << key;
    // Loading refuses a key that others may use, so the script must leave its keys at 0600. The
    // mask drops the file type bits from st_mode.
    EXPECT_EQ(0600u, status.st_mode & 0777) << key;
  }
  const auto load = [&made](const char* name) {
    std::string why;
    auto credentials = knTLSCredentials::Load((made + "/" + name + ".pem").c_str(),
                                              (made + "/" + name + ".key").c_str(),
                                              (made + "/ca.pem").c_str(), &why);
    EXPECT_NE(nullptr, credentials) << why;
    return credentials;
  };
  const struct {
    const char* server;
    const char* client;
    const char* dialled;
    bool opens;
  } cases[] = {
      {"server", "client", "localhost", true},
      {"server", "late", "127.0.0.1", true},
      // The certificate names only what the script was told.
      {"late", "client", "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " dialled as " + c.dialled);
    MessageSink atServer, atClient;
    Server server(atServer.Messenger(), load(c.server));
    Client client(atClient.Messenger(), SpecFor(c.dialled, server.Port()), load(c.client));
    ASSERT_TRUE(atClient.WaitFor(c.opens ? KN_CODE_CONNECTIONOPEN : KN_CODE_CONNECTIONCLOSED));
    if (!c.opens) {
      EXPECT_NE(std::string::npos, client.CloseReason().find("hostname mismatch"))
          << client.CloseReason();
    }
  }
  // Unusable arguments are refused with the usage line.
  for (const std::string& arguments : {std::string(""), made, "--days x " + made + " h"}) {
    // std::system returns a wait status, from which WEXITSTATUS takes the script's exit code. A
    // directory without a host counts as unusable too.
    EXPECT_EQ(2, WEXITSTATUS(std::system((script + " " + arguments + " 2>/dev/null").c_str())))
        << arguments;
  }
}

// --- Credentials that cannot be used --------------------------------------------

TEST_F(TLSConnectionTest, UnusableCredentialsAreRefusedWithTheReason) {
  const IssuedCredentials other = stranger->Issue("other", testsupport::LocalNames());
  const std::string shared = directory + "/shared.key";
  {
    std::ifstream from(clientIssued.key);
    // The temporary stream closes at the end of the statement, so the copy is complete before its
    // mode is changed and it is loaded.
    std::ofstream(shared) << from.rdbuf();
  }
  // 0640 lets the group read the key. The content still matches the certificate, so the mode is
  // the one reason left to refuse it.
  ASSERT_EQ(0, chmod(shared.c_str(), 0640));
  struct Case {
    std::string certificate, key, authority, says;
  } cases[] = {
      {clientIssued.certificate, shared, trusted->CertificatePath(),
       "may be used by others than its owner"},
      {clientIssued.certificate, other.key, trusted->CertificatePath(),
       "does not belong to certificate"},
      {directory + "/missing.pem", clientIssued.key, trusted->CertificatePath(), "certificate ["},
      {clientIssued.certificate, clientIssued.key, directory + "/missing-ca.pem", "CA ["},
      {clientIssued.certificate, directory, trusted->CertificatePath(), "is not a regular file"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(nullptr, knTLSCredentials::Load(c.certificate.c_str(), c.key.c_str(),
                                              c.authority.c_str(), &why));
    // Part of the text is enough to show which of the three inputs was turned down and why.
    EXPECT_NE(std::string::npos, why.find(c.says)) << why;
  }
  // A spec message that names only some of the three says so.
  BMessage partial;
  partial.AddString(KN_NAME_TLSCERT, clientIssued.certificate.c_str());
  std::string why;
  EXPECT_EQ(nullptr, knTLSCredentials::FromSpecMessage(partial, &why));
  EXPECT_NE(std::string::npos, why.find("go together")) << why;
  // `why` still holds the text of the call before, so this call has to overwrite it even though it
  // names none of the three.
  EXPECT_EQ(nullptr, knTLSCredentials::FromSpecMessage(BMessage(), &why));
  EXPECT_EQ("", why);
}

// --- What a relay sees -----------------------------------------------------------

TEST_F(TLSConnectionTest, ARelayBetweenThemSeesNeitherThePasswordNorTheAddOn) {
  // The add-on bytes a node would ship, as a file message carries them.
  std::ifstream file("add-ons/x86/ServerTestWorker", std::ios::binary);
  // The path is relative, so the test must run from the directory that holds add-ons. Elsewhere
  // the string comes out empty and the size check below ends the test.
  const std::string addOn((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(addOn.size(), 4096u);
  // Takes 64 bytes from the middle, for example 2500 to 2563 of 5000. The size check above
  // guarantees that they exist.
  const std::string sample = addOn.substr(addOn.size() / 2, 64);
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "with TLS" : "without TLS");
    MessageSink atServer, atClient;
    Server server(atServer.Messenger(), tls ? serverCredentials : nullptr);
    TestRelay relay(server.Port());
    // The client dials the relay, which passes the bytes on to the server. The certificate still
    // fits, as it names hosts and not ports.
    Client client(atClient.Messenger(), SpecFor("localhost", relay.Port()),
                  tls ? clientCredentials : nullptr);
    BMessage shipped('FILE');
    shipped.AddData("bytes", B_RAW_TYPE, addOn.data(), ssize_t(addOn.size()));
    // Posted without waiting for the connection to open; the wait for its arrival at the server
    // covers both steps.
    ASSERT_EQ(B_OK, client.Post(shipped));
    ASSERT_TRUE(atServer.WaitFor('FILE'));
    // Read after the server has the message, by which time its bytes have gone through the relay.
    const std::string captured = relay.Captured();
    // Proves that the relay did carry the add-on, which the client's default encoding leaves
    // uncompressed. With an empty capture the two searches below would pass under TLS and show
    // nothing.
    ASSERT_GT(captured.size(), addOn.size());
    // Without TLS both are there to read: the check can fail.
    EXPECT_EQ(!tls, captured.find(kPassword) != std::string::npos);
    EXPECT_EQ(!tls, captured.find(sample) != std::string::npos);
  }
}

}  // namespace
