// The server program's command line: usage text and exit status, the
// policy archive it builds, the policy it chooses, and what it prints when
// it cannot listen or cannot make its policy.
#include <KNAccessPolicy.h>
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KelpnetDefs.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <knServerStartup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace {

using namespace kntest;

// Compared with the output byte for byte, so even the space before the line break in "= \n"
// counts.
const char kUsage[] =
    "===============================================================================\n"
    "=\n"
    "= Usage:  libkelpnet.so [policy=filename] [param1=value1] [param2=value2] [...]\n"
    "= Here are some valid example invocations:\n"
    "= \n=   libkelpnet.so\n"
    "=     (Starts a server process with the default access policy, and NO PASSWORD\n"
    "=      REQUIRED!  While this makes testing easy, it's roughly equivalent to\n"
    "=      running a telnet daemon with no password required, so only do this if you\n"
    "=      are on an isolated network!)\n"
    "= \n=   libkelpnet.so password=bluefinch\n"
    "=     (Starts a server process with the default access policy, but will only\n"
    "=      allow connections that supply the password 'bluefinch' to connect)\n"
    "= \n=   libkelpnet.so password=bluefinch port=2996\n"
    "=     (Starts a server process with the default access policy, listening on\n"
    "=      port 2996, that only allow connections that supply the password\n"
    "=      'bluefinch' to connect)\n"
    "= \n=   libkelpnet.so port=2996 password=bluefinch debug=1\n"
    "=     (Same as the previous example, but turns on debug printing also)\n"
    "= \n=   libkelpnet.so priority=15 encoding=zlibheavy\n"
    "=     (Starts a server with all threads running at priority 15, and with\n"
    "=      zlib level 6 compression applied to all TCP-transmitted BMessages)\n"
    "= \n=   libkelpnet.so policy=myPolicyAddOnFile class=myPolicy\n"
    "=                 myParam=aNiceValue anotherParam=aMeanValue\n"
    "=     (Starts a server with your own custom policy add-on, and adds the typed\n"
    "=      in parameters as strings to the add-ons rehydration/archive BMessage.\n"
    "=      If the class parameter isn't specified, it will be assumed that the name\n"
    "=      of the policy class is the same as the name of the add-on file.\n"
    "=      See the Kelpnet documentation for more info on custom KNAccessPolicy's.\n"
    "=\n"
    "===============================================================================\n";

// Expected when the program is started with no argument at all, and expected to be absent once
// there are some.
const char kNote[] = "(Note:  Run libkelpnet.so -help for info on command line arguments)\n";

// The text ends in an empty line. The test of the default server waits for its last words to know
// that all the output has arrived.
const char kNoPasswordWarning[] =
    "\n= Warning, you didn't specify a password.  That means\n"
    "  ANYBODY could connect to your machine and do mean things\n"
    "  like delete all your files!  If you are not on an isolated,\n"
    "  trusted network, you might want to restart this server with\n"
    "  the password=<whatever> command line argument.\n\n";

// Whether a TCP port can be bound on every address right now.
bool PortIsFree(int port) {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  // The address itself stays zero, which means every local address, so a listener on just one of
  // them is enough to make the bind fail.
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // The port is released at once, so the answer holds only for this moment and another program
  // could still take the port before the server does.
  close(probe);
  return free;
}

// The archive of the words as a command line after the program name.
BMessage ArchiveOf(std::vector<std::string> words) {
  // Stands where the program name would be, in argv[0]; none of the expected field lists contains
  // it.
  std::vector<char*> argv = {const_cast<char*>("libkelpnet.so")};
  // The loop must take each word by reference: the pointers lead into the strings of `words`,
  // which live until the function returns, while a copy would be gone after its turn.
  for (std::string& word : words) argv.push_back(&word[0]);
  return BuildPolicyArchive(static_cast<int>(argv.size()), argv.data());
}

// Every (name, value) string field of the archive, in order.
std::vector<std::pair<std::string, std::string>> FieldsOf(const BMessage& archive) {
  std::vector<std::pair<std::string, std::string>> fields;
  const char* name;
  type_code type;
  int32 count;
  // The outer loop walks the field names until GetInfo fails past the last one, the inner loop the
  // values under each name. Values of a repeated name therefore come out together: x=1 y=2 x=3 is
  // listed as x=1, x=3, y=2.
  for (int32 i = 0; archive.GetInfo(B_STRING_TYPE, i, &name, &type, &count) == B_OK; i++)
    for (int32 j = 0; j < count; j++) fields.emplace_back(name, archive.FindString(name, j));
  return fields;
}

TEST(ServerProgram, HelpAlonePrintsTheUsageTextAndExitsWithFive) {
  ChildProgram program;
  ASSERT_TRUE(program.Start({kProgram, "-help"}));
  // The status is 5 although help was asked for, so a caller cannot read this exit as success.
  EXPECT_EQ(program.WaitForExit(), 5);
  EXPECT_EQ(program.Output(), kUsage);
}

TEST(ServerProgram, HelpBesideAnotherArgumentIsAnIgnoredParameter) {
  ServerProcess server;
  ASSERT_TRUE(server.Launch({"-help", "password=x"})) << server.Output();
  const std::string output = server.Output();
  EXPECT_EQ(output.find("Usage:"), std::string::npos) << output;
  EXPECT_EQ(output.find(kNote), std::string::npos) << output;
  // A password was given, so the policy has nothing to warn about.
  EXPECT_EQ(output.find("Warning, you didn't specify a password"), std::string::npos);
}

TEST(ServerProgram, NoArgumentStartsTheDefaultServerOnTheDefaultPort) {
  // The default port is a fixed number, so this test cannot ask for a free one with port=0. On a
  // machine where the port is in use it is skipped, not failed.
  if (!PortIsFree(2958)) GTEST_SKIP() << "port 2958 is taken on this machine";
  ChildProgram program;
  ASSERT_TRUE(program.Start({kProgram}));
  // The exact comparison below needs the complete output, so the wait is for the end of the last
  // text printed, not for the listening line.
  ASSERT_TRUE(program.WaitForOutput("the password=<whatever> command line argument.\n\n"))
      << program.Output();
  // Equality also fixes the order: the note, then the listening line, then the warning.
  EXPECT_EQ(program.Output(),
            std::string(kNote) +
                "Kelpnet server is listening on port 2958, using default access policy.\n" +
                kNoPasswordWarning);
}

TEST(ServerProgram, AServerThatCannotBindSaysSoRunsItsStartupHookAndEnds) {
  // Holds its port for the whole test, so the server's bind to the same number has to fail.
  Listener taken;
  ASSERT_GT(taken.Port(), 0);
  ChildProgram program;
  ASSERT_TRUE(program.Start({kProgram, "port=" + std::to_string(taken.Port())}));
  // A failed bind still ends with status 0; only the printed text tells it from a normal end.
  EXPECT_EQ(program.WaitForExit(), 0);
  const std::string output = program.Output();
  const size_t failure = output.find("Error, couldn't bind to port!  Exiting...\n");
  ASSERT_NE(failure, std::string::npos) << output;
  // The search starts at the bind error, so the warning counts only if it comes after it. That
  // shows the startup hook still runs once binding has failed.
  EXPECT_NE(output.find(kNoPasswordWarning, failure), std::string::npos) << output;
  EXPECT_EQ(output.find("is listening"), std::string::npos) << output;
}

TEST(ServerProgram, AMissingPolicyAddOnIsFatalWithStatusZero) {
  ChildProgram program;
  ASSERT_TRUE(program.Start({kProgram, "port=0", "policy=no-such-dir/NoSuchPolicy"}));
  EXPECT_EQ(program.WaitForExit(), 0);
  const std::string output = program.Output();
  const size_t notFound =
      output.find("ERROR:  policy add-on file [no-such-dir/NoSuchPolicy] not found!\n");
  // Two lines are expected: one that names the file and one that gives up. Their positions are
  // kept so that the order can be checked below.
  const size_t fatal = output.find("Fatal error:  Couldn't instantiate your policy add-on!\n");
  ASSERT_NE(notFound, std::string::npos) << output;
  ASSERT_NE(fatal, std::string::npos) << output;
  // The instantiation's own complaint stands between the two lines.
  EXPECT_GT(fatal, output.find('\n', notFound) + 1) << output;
  EXPECT_EQ(output.find("is listening"), std::string::npos) << output;
}

TEST(ServerProgram, AnAddOnClassThatIsNoPolicyIsFatal) {
  ChildProgram program;
  // The file exists this time, but it is the workers' add-on, so the failure comes from what it
  // holds and not from a missing file.
  ASSERT_TRUE(
      program.Start({kProgram, "port=0", std::string("policy=") + servertest::kWorkerAddOn}));
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_NE(program.Output().find("Fatal error:  Couldn't instantiate your policy add-on!\n"),
            std::string::npos)
      << program.Output();
}

TEST(ServerProgram, APolicyAddOnPathWithoutClassNamesTheClassByItsLeaf) {
  ServerProcess server;
  // Only the path is given. The name in the listening line shows which policy was really made.
  ASSERT_TRUE(server.Launch({std::string("policy=") + servertest::kPolicyAddOn, "password=x"}))
      << server.Output();
  EXPECT_NE(
      server.Output().find(std::string("using ") + servertest::kPolicyName + " access policy.\n"),
      std::string::npos)
      << server.Output();
}

TEST(PolicyArchive, ArgumentsBecomeStringFieldsInOrder) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // Each case pairs the words of a command line with the fields expected from them. For
  // "myParam=a=b=c" the name ends at the first '=', which leaves "a=b=c" as the value, and
  // "empty=" still makes a field, with an empty value.
  const Case cases[] = {
      {{}, {}},
      {{"port=2996", "password=bluefinch"}, {{"port", "2996"}, {"password", "bluefinch"}}},
      // The value is everything after the first '='.
      {{"myParam=a=b=c"}, {{"myParam", "a=b=c"}}},
      {{"empty="}, {{"empty", ""}}},
      // Words without '=' are left out.
      {{"-help", "debug=true", "verbose"}, {{"debug", "true"}}},
      // A name given twice keeps both values, first one first.
      {{"x=1", "y=2", "x=3"}, {{"x", "1"}, {"x", "3"}, {"y", "2"}}},
  };
  for (const Case& c : cases) {
    const BMessage archive = ArchiveOf(c.words);
    EXPECT_EQ(FieldsOf(archive), c.fields) << "words: " << c.words.size();
  }
}

TEST(PolicyArchive, AnAddOnPolicyGetsItsSpecAndLeafClassName) {
  BMessage archive = ArchiveOf({std::string("policy=") + servertest::kPolicyAddOn, "greeting=hi"});
  // The call also writes to the archive: the class name and the add-on's file spec that are
  // checked below are its additions, as the command line gave only policy and greeting.
  KNAccessPolicy* policy = knMakeServerPolicy(archive);
  ASSERT_NE(policy, nullptr);
  EXPECT_STREQ(policy->GetName(), servertest::kPolicyName);
  // The policy goes before the archive is examined, so the archive's fields must not depend on it.
  KNDeleteDistributableObject(policy);

  EXPECT_STREQ(archive.FindString("class"), "ServerTestPolicy");
  KNFileSpec spec;
  ASSERT_EQ(archive.FindFlat(KN_NAME_ADDONSPEC, &spec), B_OK);
  // One policy= argument makes a spec with exactly one flavor, so index 0 is the only one to look
  // at.
  ASSERT_EQ(spec.CountFlavors(), 1);
  KNFlavor flavor;
  ASSERT_EQ(spec.GetFlavorAt(0, flavor), B_OK);
  // The suggested name is the path as it was typed, while the class above is only its leaf.
  EXPECT_STREQ(flavor.GetSuggestedName(), servertest::kPolicyAddOn);
  EXPECT_TRUE(flavor.IsAddOn());
  // The flavor has to suit the architecture of the running process, or the add-on could not be
  // loaded into it.
  EXPECT_TRUE(flavor.SupportsArchitecture(KNGetArchitectureBits()));
  // The command line's own fields stay first.
  EXPECT_STREQ(archive.FindString("greeting"), "hi");
}

TEST(PolicyArchive, AGivenClassIsKeptAndNotAddedAgain) {
  BMessage archive =
      ArchiveOf({std::string("policy=") + servertest::kPolicyAddOn, "class=ServerTestPolicy"});
  KNAccessPolicy* policy = knMakeServerPolicy(archive);
  ASSERT_NE(policy, nullptr);
  KNDeleteDistributableObject(policy);
  type_code type;
  int32 count = 0;
  // Counts the values under the name. FindString returns the first one and would not show a second
  // "class" added behind it.
  ASSERT_EQ(archive.GetInfo("class", &type, &count), B_OK);
  EXPECT_EQ(count, 1);
}

TEST(PolicyArchive, WithoutAnAddOnTheDefaultPolicyReadsTheArchive) {
  BMessage archive = ArchiveOf({"port=2996", "debug=true", "priority=15", "encoding=batch"});
  KNAccessPolicy* policy = knMakeServerPolicy(archive);
  ASSERT_NE(policy, nullptr);
  EXPECT_STREQ(policy->GetName(), "default");
  BMessage rearchived;
  // The port is checked through a second archive made from the policy, the other three settings
  // through the policy's getters.
  ASSERT_EQ(policy->Archive(&rearchived, true), B_OK);
  EXPECT_STREQ(rearchived.FindString("port"), "2996");
  // Every argument arrives as a string, and the policy turns it into a number: "true" becomes
  // level 1, "15" the priority 15 and "batch" the matching encoding constant.
  EXPECT_EQ(policy->GetDefaultDebugLevel(), 1);
  EXPECT_EQ(policy->GetDefaultThreadPriority(), 15);
  EXPECT_EQ(policy->GetDefaultTransmissionEncoding(), static_cast<int32>(KN_ENCODING_BATCH));
  KNDeleteDistributableObject(policy);
  // Without policy= no file spec may be added, since there is no add-on to load.
  EXPECT_FALSE(archive.HasData(KN_NAME_ADDONSPEC, KN_FILESPEC_TYPE));
}

// The server's own settings that cannot be had end it at once, as a bad
// command line does, with a line that names the setting, before it listens.
TEST(ServerProgram, UnreadableSettingsAreFatalAndSayWhich) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X's in place, so the string must be writable, and it holds the real
  // directory name afterwards.
  std::string directory = (fs::temp_directory_path() / "kelpnet-settings-XXXXXX").string();
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  const std::string badConfig = directory + "/bad.conf";
  std::ofstream(badConfig) << "# settings\nport=0\njustaword\n";
  const std::string badName = directory + "/name.conf";
  // The line is well formed but its name is not one the server reads. As no password is given
  // either, the server refuses to start, and its message shows the name without the value.
  std::ofstream(badName) << "prot=2958\n";
  const struct {
    std::string argument;
    // The text expected right after the common "KelpnetServer:  Error, " prefix. It may stop
    // early, as the cache case does at its opening bracket.
    std::string line;
  } cases[] = {
      {"config=" + directory + "/missing.conf",
       "couldn't read the config file [" + directory + "/missing.conf]"},
      {"config=" + badConfig, "line 3 of [" + badConfig + "] is no name=value setting"},
      {"config=" + badName,
       "not starting a server without a password with arguments it does "
       "not read: [prot=]"},
      {"cache=" + directory + "/missing", "couldn't work in the cache directory ["},
  };
  for (const auto& c : cases) {
    // Puts the argument into every failure message of this turn, so the failing case can be told
    // from the others.
    SCOPED_TRACE(c.argument);
    ChildProgram program;
    ASSERT_TRUE(program.Start({kProgram, "port=0", c.argument}));
    // These failures have a status of their own, unlike a failed bind or a policy that cannot be
    // made, which end with 0.
    EXPECT_EQ(program.WaitForExit(), KN_EXIT_BAD_COMMAND_LINE);
    EXPECT_NE(program.Output().find("KelpnetServer:  Error, " + c.line), std::string::npos)
        << program.Output();
    EXPECT_EQ(program.Output().find("is listening"), std::string::npos) << program.Output();
  }
  fs::remove_all(directory);
}

// bind= listens on one address only; one that cannot be found is a bind
// failure, not every address.
TEST(ServerProgram, BindListensOnTheNamedAddressOnly) {
  // Tells whether a TCP connection to the address succeeds. A listening socket is enough for that;
  // the server need not have accepted it yet.
  auto connects = [](const char* address, int port) {
    // The leading :: is needed because the variable has the function's name and hides it from here
    // on.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    const bool connected = connect(socket, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(socket);
    return connected;
  };
  ServerProcess server;
  // On Linux the whole 127.x.x.x range is local, so this address works without any setup and still
  // differs from the usual 127.0.0.1.
  ASSERT_TRUE(server.Launch({"bind=127.0.0.2"})) << server.Output();
  EXPECT_TRUE(connects("127.0.0.2", server.Port()));
  // The connection alone proves too little, as a server listening on every address would accept it
  // too. The set of listening addresses must hold this one and nothing else.
  EXPECT_EQ(std::set<std::string>{"127.0.0.2"}, ListeningAddresses(server.Pid(), server.Port()));

  ChildProgram nowhere;
  // Names under .invalid are reserved and never resolve, so the lookup fails on any machine.
  ASSERT_TRUE(nowhere.Start({kProgram, "port=0", "bind=no-such-host.invalid"}));
  EXPECT_EQ(nowhere.WaitForExit(), 0);
  EXPECT_NE(nowhere.Output().find("couldn't find the address [no-such-host.invalid]"),
            std::string::npos)
      << nowhere.Output();
  // The address error must be followed through to the ordinary bind failure. If the server fell
  // back to every address it would be listening instead of ending.
  EXPECT_NE(nowhere.Output().find("Error, couldn't bind to port!"), std::string::npos);
}

}  // namespace
