// Links between a node of this process and a node process of a server, made
// from either end.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>

#include <vector>

#include "ServerTestSupport.h"

namespace {

using namespace kntest;

constexpr uint32 kPing = B_MAKE_TYPE_CODE('l', 'p', 'n', 'g');
constexpr uint32 kPong = B_MAKE_TYPE_CODE('l', 'p', 'o', 'n');

TEST(RemoteLinksTest, ALinkReachesANodeInAnotherProcessFromEitherSide) {
  ServerProcess server;  // outlives the tree: its node processes end first
  ASSERT_TRUE(server.Launch()) << server.Output();
  TestTree tree;
  BMessage add = AddCommand("");
  const KNNodeSpec far = RemoteChild("far", server.Port());
  const KNNodeSpec near("near");
  add.AddFlat(KN_NAME_CHILDREN, &far);
  add.AddFlat(KN_NAME_CHILDREN, &near);
  tree.Send(add);
  // Both children have to be in place before a link is asked for, since each link command is
  // addressed to one child and names the other. The replies are then forgotten so that later waits
  // start from an empty record.
  ASSERT_EQ(2u, tree.App().WaitFor(WithCode(kSuccess), 2).size()) << server.Output();
  tree.App().Forget();

  const struct {
    const char* requester;
    const char* target;
    const char* throughLink;  // reaches the target only through the link
  } cases[] = {
      {"/near", "/far", "/near/far"},
      {"/far", "/near", "/far/near"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requester);
    BMessage link = AddCommand(c.requester);
    link.AddString(KN_NAME_SYMLINKS, c.target);
    tree.Send(link);
    const std::vector<BMessage> linked =
        tree.App().WaitFor(WithString(kSuccess, KN_NAME_REGARDING, c.target), 1);
    ASSERT_EQ(1u, linked.size()) << server.Output();
    EXPECT_STREQ(c.requester, linked[0].FindString(KN_NAME_FROM));
    // This looks only at what has already come in, so it has to follow the wait for the success
    // above.
    EXPECT_TRUE(tree.App().Kept(WithCode(kFailure)).empty());

    BMessage ping(kPing);
    // The path goes through the new link, as in /near/far, yet the reply awaited below comes from
    // /far: a node reached over a link answers under its own path.
    ping.AddString(KN_NAME_TO, c.throughLink);
    BMessage pong = ReplyTemplate(kPong);
    ping.AddMessage(KN_NAME_ONSUCCESS, &pong);
    tree.Send(ping);
    EXPECT_EQ(1u, tree.App().WaitFor(WithString(kPong, KN_NAME_FROM, c.target), 1).size())
        << server.Output();
    tree.App().Forget();
  }
  tree.QuitRoot();
}

}  // namespace
