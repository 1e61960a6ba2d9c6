// The server's command line beyond its parameters: help and version words,
// values that do not parse, arguments it does not read (refused without a
// password, warned about with one) and the password read from a file.
#include <KNNodeSpec.h>
#include <KelpnetVersion.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace {

using namespace kntest;
namespace fs = std::filesystem;

// A directory of password files for one test, removed at its end.
class PasswordFiles {
 public:
  PasswordFiles() : directory(fs::absolute("password-files-" + std::to_string(getpid()))) {
    fs::remove_all(directory);
    fs::create_directories(directory);
  }
  ~PasswordFiles() {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
  // A file holding `text` with permission bits `mode`; its path.
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const fs::path path = directory / name;
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
    return path.string();
  }
  std::string Missing() const { return (directory / "missing").string(); }

 private:
  const fs::path directory;
};

// Whether a client with `password` (none: nullptr) is admitted at `port`.
bool Admitted(int port, const char* password) {
  const int socket = ConnectTo(port);
  if (socket < 0) return false;
  BMessage specMessage;
  if (password != nullptr) specMessage.AddString("password", password);
  KNNodeSpec reply;
  const bool admitted = SendIdentity(socket, KNNodeSpec("client", "", 0, specMessage)) &&
                        ReceiveIdentity(socket, reply);
  CloseSocket(socket);
  return admitted;
}

// Stops `server` the way a service manager does and gives everything it
// printed: a warning it has not printed by its end never comes.
std::string OutputOnceStopped(ServerProcess& server) {
  if (kill(server.Pid(), SIGTERM) != 0) return "kill failed: " + std::string(strerror(errno));
  const int status = server.WaitForExit();
  const std::string output = server.Output();
  if (status != 0) return "exit status " + std::to_string(status) + ": " + output;
  return output;
}

// The program run with `words` to its end: its output, and its exit status in
// *status.
std::string RunProgram(const std::vector<std::string>& words, int* status) {
  ChildProgram program;
  std::vector<std::string> argv = {kProgram};
  argv.insert(argv.end(), words.begin(), words.end());
  if (!program.Start(argv)) {
    ADD_FAILURE() << "could not start";
    return "";
  }
  *status = program.WaitForExit();
  return program.Output();
}

TEST(CommandLine, HelpWordsAloneActAsHelpAndVersionAloneNamesTheVersion) {
  int status = -1;
  const std::string usage = RunProgram({"-help"}, &status);
  ASSERT_EQ(5, status);
  for (const char* word : {"-h", "--help"}) {
    EXPECT_EQ(usage, RunProgram({word}, &status)) << word;
    EXPECT_EQ(5, status) << word;
  }
  EXPECT_EQ(std::string("kelpnet-server ") + KELPNET_VERSION + "\n",
            RunProgram({"--version"}, &status));
  EXPECT_EQ(0, status);
}

TEST(CommandLine, ArgumentsThatKeepTheServerFromStartingExitWithTwo) {
  PasswordFiles files;
  const std::string shared = files.Write("shared", "bluefinch\n", 0640);
  const std::string open = files.Write("open", "bluefinch\n", 0604);
  const std::string empty = files.Write("empty", "\n", 0600);
  const std::string good = files.Write("good", "bluefinch\n", 0600);
  struct Case {
    std::vector<std::string> words;
    std::string line;  // printed, naming what is wrong
  };
  const Case cases[] = {
      {{"port=abc"}, "Error, port=abc is not a port number from 0 to 65535"},
      {{"port=65536"}, "Error, port=65536 is not a port number"},
      {{"port=-1"}, "Error, port=-1 is not a port number"},
      {{"port=", "password=x"}, "Error, port= is not a port number"},
      {{"port=0", "debug=yes", "password=x"},
       "Error, debug=yes is neither \"true\" nor a whole number"},
      {{"port=0", "priority=high"}, "Error, priority=high is not a whole number"},
      {{"port=0", "encoding=fast"}, "Error, encoding=fast is none of none, batch, zlib"},
      // Arguments it does not read, with no password: a typo never opens a
      // server. A mistyped name is shown without its value.
      {{"port=0", "pasword=bluefinch"},
       "without a password with arguments it does not read: [pasword=]\n"},
      {{"port=0", "--verbose", "class=x"},
       "without a password with arguments it does not read: [--verbose] [class=]\n"},
      {{"--version", "port=0"}, "arguments it does not read: [--version]\n"},
      {{"port=0", "password=x", "password-file=" + good},
       "Error, give either password= or password-file=, not both.\n"},
      {{"port=0", "password-file=" + shared}, "[" + shared + "] may be used by others"},
      {{"port=0", "password-file=" + open}, "[" + open + "] may be used by others"},
      {{"port=0", "password-file=" + empty}, "[" + empty + "] is empty.\n"},
      {{"port=0", "password-file=" + files.Missing()},
       "[" + files.Missing() + "] " + std::strerror(ENOENT) + ".\n"},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& word : c.words) words += word + " ";
    int status = -1;
    const std::string output = RunProgram(c.words, &status);
    EXPECT_EQ(2, status) << words << output;
    EXPECT_NE(std::string::npos, output.find("KelpnetServer:  ")) << words << output;
    EXPECT_NE(std::string::npos, output.find(c.line)) << words << output;
    EXPECT_EQ(std::string::npos, output.find("is listening")) << words << output;
    EXPECT_EQ(std::string::npos, output.find("bluefinch")) << words << output;
  }
}

TEST(CommandLine, WithAPasswordUnreadArgumentsAreWarnedAboutAndTheServerStarts) {
  ServerProcess server;
  ASSERT_TRUE(server.Launch(
      {"password=x", "--verbose", "pasword=y", "debug=true", "encoding=zlib", "priority=10"}))
      << server.Output();
  const std::string output = server.Output();
  EXPECT_NE(std::string::npos,
            output.find("KelpnetServer:  Warning, ignoring argument [--verbose]\n"))
      << output;
  EXPECT_NE(std::string::npos,
            output.find("KelpnetServer:  Warning, ignoring argument [pasword=]\n"))
      << output;
  // Only those two: every other name is one the policy reads.
  size_t warnings = 0;
  for (size_t at = output.find("Warning, ignoring"); at != std::string::npos;
       at = output.find("Warning, ignoring", at + 1))
    warnings++;
  EXPECT_EQ(2u, warnings) << output;
  EXPECT_TRUE(Admitted(server.Port(), "x"));
  EXPECT_FALSE(Admitted(server.Port(), "y"));
  const std::string whole = OutputOnceStopped(server);
  ASSERT_NE(std::string::npos, whole.find("Kelpnet server: stopping on signal 15.\n")) << whole;
  EXPECT_EQ(std::string::npos, whole.find("Warning, you didn't specify a password")) << whole;
}

TEST(CommandLine, NamesThePolicyReadsAloneStartAnOpenServerOnPurpose) {
  ServerProcess server;
  ASSERT_TRUE(server.Launch({"debug=0", "encoding=none"})) << server.Output();
  EXPECT_EQ(std::string::npos, server.Output().find("KelpnetServer:")) << server.Output();
  // The warning follows the line that says the server listens.
  EXPECT_TRUE(server.WaitForOutput("Warning, you didn't specify a password")) << server.Output();
  EXPECT_TRUE(Admitted(server.Port(), nullptr));
}

TEST(CommandLine, APolicyAddOnReadsItsOwnNamesAndWordsWithoutEqualsAreWarnedAbout) {
  ServerProcess server;
  ASSERT_TRUE(server.Launch(
      {std::string("policy=") + servertest::kPolicyAddOn, "greeting=hi", "--verbose"}))
      << server.Output();
  const std::string output = server.Output();
  EXPECT_NE(std::string::npos,
            output.find("KelpnetServer:  Warning, ignoring argument [--verbose]\n"))
      << output;
  EXPECT_EQ(std::string::npos, output.find("[greeting=]")) << output;
}

TEST(CommandLine, APasswordFileGuardsTheServerAndNeverShows) {
  PasswordFiles files;
  const std::string path = files.Write("server-password", "s3cret-from-file\r\n", 0600);
  ServerProcess server;
  ASSERT_TRUE(server.Launch({"password-file=" + path})) << server.Output();
  EXPECT_TRUE(Admitted(server.Port(), "s3cret-from-file"));
  EXPECT_FALSE(Admitted(server.Port(), "s3cret-from-file\r"));
  EXPECT_FALSE(Admitted(server.Port(), nullptr));
  const std::string whole = OutputOnceStopped(server);
  ASSERT_NE(std::string::npos, whole.find("Kelpnet server: stopping on signal 15.\n")) << whole;
  EXPECT_EQ(std::string::npos, whole.find("s3cret")) << whole;
  EXPECT_EQ(std::string::npos, whole.find("Warning, you didn't specify a password")) << whole;
}

}  // namespace
