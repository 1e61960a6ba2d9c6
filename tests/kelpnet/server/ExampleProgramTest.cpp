// The main example, run as a user runs it: it starts its own server, builds
// its tree across processes, gets every answer and leaves nothing running.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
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
  ASSERT_EQ(example.WaitForExit(std::chrono::seconds(120)), 0) << example.Output();
  const std::string output = example.Output();

  EXPECT_NE(output.find("job 1 in all: 17984 primes below 200000\n"), std::string::npos)
      << output;
  // "far*" reaches both remote children, each in a node process of its own.
  const std::regex farResult("job 2: (/far[12]) +\\(pid ([0-9]+), node process\\) counted 1229 ");
  std::set<std::string> nodes, pids;
  for (std::sregex_iterator at(output.begin(), output.end(), farResult), end; at != end; ++at) {
    nodes.insert((*at)[1]);
    pids.insert((*at)[2]);
  }
  EXPECT_EQ(nodes, (std::set<std::string>{"/far1", "/far2"})) << output;
  EXPECT_EQ(pids.size(), 2u) << output;
  for (const char* done : {"= job 1 for /: done", "= job 1 for here: done", "= job 1 for far1: done",
                           "= job 1 for far2: done", "= job 2: done", "= job 3: done"})
    EXPECT_NE(output.find(done), std::string::npos) << done << "\n" << output;
  EXPECT_NE(output.find("Done.\n"), std::string::npos) << output;

  // Its server and node processes are gone with it.
  EXPECT_TRUE(Eventually([&] { return kill(-group, 0) != 0 && errno == ESRCH; })) << output;
}

}  // namespace
