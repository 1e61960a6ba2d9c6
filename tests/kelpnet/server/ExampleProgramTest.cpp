// The main example, run as a user runs it: it starts its own server in a
// directory without the worker's add-on, builds its tree across processes,
// ships the add-on there by the file cache, gets every answer and leaves
// nothing running and no directory behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "ServerTestSupport.h"

namespace {

using namespace kntest;

TEST(ExampleProgram, RunsItsTreeAcrossProcessesAndEndsCleanly) {
  ChildProgram example;
  ASSERT_TRUE(example.Start({"./kelpnet-example"}));
  const pid_t group = example.Pid();
  ASSERT_EQ(example.WaitForExit(), 0) << example.Output();
  const std::string output = example.Output();

  EXPECT_NE(output.find("job 1 in all: 17984 primes below 200000\n"), std::string::npos) << output;
  // "far*" reaches both remote children, each in a node process of its own.
  const std::regex farResult("job 2: (/far[12]) +\\(pid ([0-9]+), node process\\) counted 1229 ");
  std::set<std::string> nodes, pids;
  for (std::sregex_iterator at(output.begin(), output.end(), farResult), end; at != end; ++at) {
    nodes.insert((*at)[1]);
    pids.insert((*at)[2]);
  }
  EXPECT_EQ(nodes, (std::set<std::string>{"/far1", "/far2"})) << output;
  EXPECT_EQ(pids.size(), 2u) << output;
  for (const char* done :
       {"= job 1 for /: done", "= job 1 for here: done", "= job 1 for far1: done",
        "= job 1 for far2: done", "= job 2: done", "= job 3: done"})
    EXPECT_NE(output.find(done), std::string::npos) << done << "\n" << output;
  // The large file came up from its node process whole.
  EXPECT_NE(output.find("file of 16777216 bytes from /far1 arrived\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("Done.\n"), std::string::npos) << output;

  // The node processes ran elsewhere and got the add-on from this directory.
  std::smatch ranIn, shipped;
  ASSERT_TRUE(std::regex_search(output, ranIn,
                                std::regex("run in (/[^ ]+), without the worker's add-on\\.\n")))
      << output;
  ASSERT_TRUE(std::regex_search(
      output, shipped,
      std::regex(
          "came by the file cache: (/[^ ]+)/add-ons/x86/ExampleWorker \\(([0-9]+) bytes\\)")))
      << output;
  const std::filesystem::path nodeDirectory = ranIn[1].str();
  EXPECT_EQ(shipped[1].str(), nodeDirectory.string());
  EXPECT_NE(std::filesystem::weakly_canonical(nodeDirectory),
            std::filesystem::weakly_canonical(std::filesystem::current_path()));
  EXPECT_EQ(std::stoull(shipped[2].str()), std::filesystem::file_size("add-ons/x86/ExampleWorker"));
  EXPECT_FALSE(std::filesystem::exists(nodeDirectory)) << "left behind: " << nodeDirectory;

  // Its server and node processes are gone with it.
  EXPECT_TRUE(Eventually([&] { return kill(-group, 0) != 0 && errno == ESRCH; })) << output;
}

}  // namespace
