// The wild-path sorter: routing decisions and path rewrites, checked both
// call by call and by routing messages through a small tree whose nodes do
// what a node does with its sorter's answers.
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNNodeSpec.h>
#include <KNWildPathSorter.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ComponentsTestSupport.h"

namespace {

using kntest::MessageLog;
using kntest::RecordingNode;

// A node that is never run, christened with `path`, carrying a wild-path
// sorter of the test's own.
struct SortingNode {
  // The node is christened before the sorter is attached, so the sorter always works for a node
  // that already has its path. That path matters to the answers: an absolute target is resolved at
  // "/" but only passed upwards from "/a".
  explicit SortingNode(const char* path) : node(new RecordingNode(log, 0)) {
    const BMessage christening = kntest::NodePathMessage(path);
    node->Christen(&christening);
    sorter.setNode(node);
  }
  ~SortingNode() { delete node; }
  MessageLog log;
  RecordingNode* node;
  KNWildPathSorter sorter;
};

// An empty `targets` list leaves the field out altogether, which is not the same as one empty
// string: without the field a message floods the subtree, while {""} stays at the node it was sent
// to.
BMessage WithTargets(const std::vector<const char*>& targets,
                     const std::vector<const char*>& workers = {}) {
  BMessage message(B_MAKE_TYPE_CODE('u', 's', 'e', 'r'));
  for (const char* target : targets) message.AddString(KN_NAME_TO, target);
  for (const char* worker : workers) message.AddString(KN_NAME_TOWORKERS, worker);
  return message;
}

// FindString() returns null past the last value, which ends the loop. Empty strings are real
// values and are kept, so a target rewritten to "" can be told from one that was removed.
std::vector<std::string> Targets(const BMessage& message) {
  std::vector<std::string> values;
  for (int32 i = 0; const char* value = message.FindString(KN_NAME_TO, i); i++)
    values.push_back(value);
  return values;
}

// The tree of the routing table: "/" with children a and b, and c below a.
// Each node has workers; routing records "<path>:<worker>" for every worker
// that gets the message, and "^" when the root sends it up.
class RoutingTree {
 public:
  // `parent` and `children` are plain pointers into the tree's `nodes`, which owns every node.
  // `spec` holds the name by which the parent's sorter recognises this child.
  struct Node {
    std::unique_ptr<SortingNode> sorting;
    KNNodeSpec spec;
    Node* parent;
    std::vector<Node*> children;
    std::vector<const char*> workers;
  };

  // A parent has to be added before its children, because Add() links the new node into the parent
  // it is given.
  RoutingTree() {
    Node* root = Add("/", "", nullptr, {"r1"});
    Node* a = Add("/a", "a", root, {"wa", "xa"});
    Add("/b", "b", root, {"wb"});
    Add("/a/c", "c", a, {"wc"});
  }

  // `from` must be the path of a node in the tree, since Find() returns null for anything else and
  // Deliver() uses the result unchecked. The result is a set, so a worker reached by two ways
  // appears once.
  std::set<std::string> Route(const char* from, BMessage message) {
    received.clear();
    Deliver(Find(from), message, 0);
    return received;
  }

 private:
  Node* Add(const char* path, const char* name, Node* parent, std::vector<const char*> workers) {
    // Nodes are held through unique_ptr so that their addresses stay the same when the vector
    // grows; the parent and child links depend on that.
    nodes.push_back(std::make_unique<Node>());
    Node* node = nodes.back().get();
    node->sorting = std::make_unique<SortingNode>(path);
    node->spec.SetNodeName(name);
    node->parent = parent;
    node->workers = std::move(workers);
    if (parent != nullptr) parent->children.push_back(node);
    return node;
  }

  Node* Find(const char* path) {
    for (auto& node : nodes)
      if (std::string(node->sorting->node->GetNodePath()) == path) return node.get();
    return nullptr;
  }

  // The order of the questions is the node's: up, each child, locally,
  // then the rewrite that every recipient gets.
  void Deliver(Node* node, BMessage message, int hops) {
    // This bounds the recursion if two sorters keep handing a message back and forth. Real routes
    // are far shorter: from "/a/c" to "../../b" passes a, the root and b, which ends at hop 3.
    ASSERT_LT(hops, 16) << "routing loops";
    KNWildPathSorter& sorter = node->sorting->sorter;
    // The root is asked about the way up as well, although it has no parent here. That is how ".."
    // sent at "/" becomes visible as "^".
    const bool up = sorter.DoesMessageGoToNode(message, node->spec,
                                               KN_STREAM_FLAG_PARENT | KN_STREAM_FLAG_LOCAL);
    std::vector<Node*> down;
    for (Node* child : node->children)
      if (sorter.DoesMessageGoToNode(message, child->spec, KN_STREAM_FLAG_LOCAL))
        down.push_back(child);
    // All questions have to be asked before the rewrite. At "/" the target "a" is rewritten to "",
    // and an empty target means local delivery, so asking afterwards would wrongly give the
    // message to r1.
    const bool local = sorter.DoesMessageDistributeLocally(message);
    sorter.BeforeMessageRelay(message);
    if (up) {
      if (node->parent != nullptr)
        Deliver(node->parent, message, hops + 1);
      else
        received.insert("^");
    }
    // Deliver() takes its message by value, so rewrites made further down one branch do not show
    // in the message its siblings get.
    for (Node* child : down) Deliver(child, message, hops + 1);
    if (local) {
      // Preparing the message for local delivery comes last, when the copies for the other nodes
      // have already gone out. The "knToWorkers" patterns are then applied to each worker's name.
      sorter.BeforeLocalMessageDistribute(message);
      for (const char* worker : node->workers)
        if (sorter.DoesMessageGoToWorker(message, worker))
          received.insert(std::string(node->sorting->node->GetNodePath()) + ":" + worker);
    }
  }

  std::vector<std::unique_ptr<Node>> nodes;
  std::set<std::string> received;
};

struct Route {
  const char* from;
  std::vector<const char*> targets;  // "knTo"; empty: the field is absent
  std::vector<const char*> workers;  // "knToWorkers"
  std::set<std::string> receivers;
};

class RoutingTableTest : public ::testing::TestWithParam<Route> {};

// The sets must be equal, so a worker that gets a message it should not have fails the case just
// as a missing one does.
TEST_P(RoutingTableTest, ReachesExactlyTheExpectedWorkers) {
  RoutingTree tree;
  const Route& r = GetParam();
  EXPECT_EQ(r.receivers, tree.Route(r.from, WithTargets(r.targets, r.workers)));
}

// This has to list every worker that RoutingTree's constructor creates; a worker added there
// belongs here too.
const std::set<std::string> kEveryWorker = {"/:r1", "/a:wa", "/a:xa", "/b:wb", "/a/c:wc"};

// All recipients share one rewritten message, which explains the case {"b", "a/c"}. At the root it
// matches both children and becomes {"", "c"}. At a, the "" left over from "b" counts as local, so
// wa and xa receive it besides wc. An absolute path climbs unchanged: "/b" sent from "/a/c" is
// first resolved at the root. "a" with the worker pattern "w*" reaches wa but not xa.
INSTANTIATE_TEST_SUITE_P(
    Tree, RoutingTableTest,
    ::testing::Values(
        Route{"/", {"a/c"}, {}, {"/a/c:wc"}}, Route{"/", {"*"}, {}, {"/a:wa", "/a:xa", "/b:wb"}},
        Route{"/", {}, {}, kEveryWorker}, Route{"/", {""}, {}, {"/:r1"}},
        Route{"/", {"."}, {}, {"/:r1"}}, Route{"/", {"./"}, {}, {"/:r1"}},
        Route{"/", {"/"}, {}, {"/:r1"}}, Route{"/a/c", {"/"}, {}, {"/:r1"}},
        Route{"/a", {"../b"}, {}, {"/b:wb"}}, Route{"/", {"a,b"}, {}, {"/a:wa", "/a:xa", "/b:wb"}},
        Route{"/", {"./a"}, {}, {"/a:wa", "/a:xa"}}, Route{"/", {"a"}, {"w*"}, {"/a:wa"}},
        // Beyond the table: absolute paths, several values, deeper ways up.
        Route{"/", {"/a/c"}, {}, {"/a/c:wc"}}, Route{"/a/c", {"/b"}, {}, {"/b:wb"}},
        Route{"/a/c", {"../../b"}, {}, {"/b:wb"}},
        Route{"/", {"b", "a/c"}, {}, {"/a:wa", "/a:xa", "/b:wb", "/a/c:wc"}},
        Route{"/", {"a/*"}, {}, {"/a/c:wc"}}, Route{"/", {"nosuch"}, {}, {}},
        Route{"/", {".."}, {}, {"^"}}, Route{"/a", {}, {}, {"/a:wa", "/a:xa", "/a/c:wc"}},
        Route{"/", {}, {"x*", "wb"}, {"/a:xa", "/b:wb"}}, Route{"/", {"A"}, {}, {}}),
    [](const ::testing::TestParamInfo<Route>& info) {
      // Test names may hold only letters, digits and underscores, so paths cannot be used. The
      // index is the position in the list, and inserting a case renumbers those after it.
      return "Case" + std::to_string(info.index);
    });

// BeforeMessageRelay's rewrite of the "knTo" values.
struct Rewrite {
  // The path of the node that does the rewriting.
  const char* at;
  std::vector<const char*> before;
  // The values expected afterwards, in order; an empty list means that every value was removed.
  std::vector<std::string> after;
};

class RewriteTest : public ::testing::TestWithParam<Rewrite> {};

TEST_P(RewriteTest, ConsumesThisHopsComponent) {
  const Rewrite& r = GetParam();
  SortingNode node(r.at);
  BMessage message = WithTargets(r.before);
  node.sorter.BeforeMessageRelay(message);
  EXPECT_EQ(r.after, Targets(message));
}

// Leading "." components are skipped and the next one is consumed, so "././a/b" leaves "b", while
// ".hidden" is an ordinary name. Targets that are already local ("", ".", "./") are removed, but a
// path used up by this hop stays as "", telling the next node that it has arrived. Below the root,
// absolute paths, even those behind "./", stay whole until they reach the root.
INSTANTIATE_TEST_SUITE_P(
    Values, RewriteTest,
    ::testing::Values(Rewrite{"/", {"/a/b"}, {"b"}}, Rewrite{"/", {"/a"}, {""}},
                      Rewrite{"/", {"/"}, {""}}, Rewrite{"/", {"a/b/c"}, {"b/c"}},
                      Rewrite{"/", {"a"}, {""}}, Rewrite{"/", {".."}, {""}},
                      Rewrite{"/", {"../x"}, {"x"}}, Rewrite{"/", {"././a/b"}, {"b"}},
                      Rewrite{"/", {".hidden/x"}, {"x"}}, Rewrite{"/", {"", ".", "./"}, {}},
                      Rewrite{"/", {"", "a/b", ".", "c"}, {"b", ""}},
                      Rewrite{"/a", {"/b/c"}, {"/b/c"}}, Rewrite{"/a", {"./x/../y"}, {"../y"}},
                      Rewrite{"/a", {"././/b"}, {"././/b"}},
                      Rewrite{"/a", {"b/c", "/d", ""}, {"c", "/d"}}),
    [](const ::testing::TestParamInfo<Rewrite>& info) {
      return "Case" + std::to_string(info.index);
    });

// If a message without targets also went up, the parent would flood it down again. The parent flag
// therefore decides the answer, whatever flag is combined with it.
TEST(WildPathSorter, WithoutTargetsFloodsDownButNeverUp) {
  SortingNode node("/a");
  BMessage message = WithTargets({});
  const KNNodeSpec child("x");
  EXPECT_FALSE(node.sorter.DoesMessageGoToNode(message, child, KN_STREAM_FLAG_PARENT));
  EXPECT_FALSE(node.sorter.DoesMessageGoToNode(message, child,
                                               KN_STREAM_FLAG_PARENT | KN_STREAM_FLAG_LOCAL));
  // The "0u |" gives every element the same unsigned type, without which the braced list could not
  // be deduced.
  for (uint32 flags : {0u, 0u | KN_STREAM_FLAG_LOCAL, 0u | KN_STREAM_FLAG_SYMLINK})
    EXPECT_TRUE(node.sorter.DoesMessageGoToNode(message, child, flags)) << flags;
  EXPECT_TRUE(node.sorter.DoesMessageDistributeLocally(message));
}

// The flags for links and remote children do not change the comparison; only the name decides.
TEST(WildPathSorter, LinksAndRemoteChildrenAreMatchedByName) {
  SortingNode node("/");
  BMessage message = WithTargets({"lnk"});
  EXPECT_TRUE(node.sorter.DoesMessageGoToNode(message, KNNodeSpec("lnk"), KN_STREAM_FLAG_SYMLINK));
  EXPECT_TRUE(node.sorter.DoesMessageGoToNode(message, KNNodeSpec("lnk"), 0));
  // A spec without a node name goes by its host name.
  EXPECT_TRUE(node.sorter.DoesMessageGoToNode(message, KNNodeSpec(nullptr, "lnk", 5), 0));
  EXPECT_FALSE(node.sorter.DoesMessageGoToNode(message, KNNodeSpec("other"), 0));
}

// "/" is local at the root alone; anywhere else it still has to climb. One local value among
// several is enough, as {"x", "./"} shows.
TEST(WildPathSorter, LocalDistributionOfAbsoluteAndEmptyPaths) {
  SortingNode root("/");
  SortingNode below("/a");
  BMessage slash = WithTargets({"/"});
  EXPECT_TRUE(root.sorter.DoesMessageDistributeLocally(slash));
  EXPECT_FALSE(below.sorter.DoesMessageDistributeLocally(slash));
  BMessage mixed = WithTargets({"x", "./"});
  EXPECT_TRUE(below.sorter.DoesMessageDistributeLocally(mixed));
  BMessage onlyOthers = WithTargets({"x", "y/z", ".."});
  EXPECT_FALSE(below.sorter.DoesMessageDistributeLocally(onlyOthers));
}

// The last argument asks about the way up instead of the child. At the root, repeated slashes and
// "." components are skipped, so "//a" names child a, while "/" names the root itself and goes
// nowhere. Below the root, an absolute path goes up and never to a child, even when the child's
// name matches.
TEST(WildPathSorter, ParsePathAtTheRootAndBelow) {
  SortingNode root("/");
  SortingNode below("/a");
  const KNNodeSpec a("a");
  EXPECT_TRUE(root.sorter.ParsePath("//a", a, false));
  EXPECT_TRUE(root.sorter.ParsePath("/./a", a, false));
  EXPECT_FALSE(root.sorter.ParsePath("/", a, false));
  EXPECT_FALSE(root.sorter.ParsePath("/", a, true));
  EXPECT_FALSE(root.sorter.ParsePath("/.", a, false));
  EXPECT_TRUE(root.sorter.ParsePath("..", a, true));
  EXPECT_FALSE(root.sorter.ParsePath("a", a, true));
  EXPECT_TRUE(below.sorter.ParsePath("/x", a, true));
  EXPECT_FALSE(below.sorter.ParsePath("/a", a, false));
  EXPECT_FALSE(below.sorter.ParsePath("", a, false));
}

// A path component longer than 511 bytes is cut before it is compared, so 512 or 600 x's still
// match a child named with 511. One byte fewer does not match, which shows that this is not a
// prefix match.
TEST(WildPathSorter, ComponentsAreComparedOnTheirFirst511Bytes) {
  SortingNode node("/");
  const std::string name(511, 'x');
  const KNNodeSpec child(name.c_str());
  for (const std::string& path : {name, name + "y", name + "/deeper", std::string(600, 'x')}) {
    BMessage message = WithTargets({path.c_str()});
    EXPECT_TRUE(node.sorter.DoesMessageGoToNode(message, child, KN_STREAM_FLAG_LOCAL))
        << path.size();
  }
  BMessage shorter = WithTargets({std::string(510, 'x').c_str()});
  EXPECT_FALSE(node.sorter.DoesMessageGoToNode(shorter, child, KN_STREAM_FLAG_LOCAL));
}

// The size includes the terminating zero, so a buffer of 4 holds "abc" from "abcdef". A path that
// starts with a slash has an empty first part.
TEST(WildPathSorter, FirstPartOfPathIsCutToTheBuffer) {
  KNWildPathSorter sorter;
  char out[4];
  sorter.GetFirstPartOfPath("abcdef/g", out, sizeof(out));
  EXPECT_STREQ("abc", out);
  sorter.GetFirstPartOfPath("ab/cdef", out, sizeof(out));
  EXPECT_STREQ("ab", out);
  sorter.GetFirstPartOfPath("/x", out, sizeof(out));
  EXPECT_STREQ("", out);
}

struct Wildcard {
  const char* pattern;
  const char* name;
  bool matches;
};

class WildcardTest : public ::testing::TestWithParam<Wildcard> {};

// The pattern must cover the whole name: "b" does not match "abc", nor "a" the name "ab".
TEST_P(WildcardTest, MatchesWholeNamesCaseSensitively) {
  KNWildPathSorter sorter;
  const Wildcard& w = GetParam();
  EXPECT_EQ(w.matches, sorter.DoesWildcardMatch(w.pattern, w.name)) << w.pattern << " ~ " << w.name;
}

// A comma separates alternatives, so "a,b" matches "b" but not the name "a,b"; a backslash before
// the comma makes it literal. "?" needs exactly one character, whereas "*" also accepts none.
INSTANTIATE_TEST_SUITE_P(
    Patterns, WildcardTest,
    ::testing::Values(
        Wildcard{"w*", "wa", true}, Wildcard{"w*", "xa", false}, Wildcard{"*", "", true},
        Wildcard{"a", "A", false}, Wildcard{"a", "ab", false}, Wildcard{"b", "abc", false},
        Wildcard{"a?c", "abc", true}, Wildcard{"a?c", "ac", false}, Wildcard{"a,b", "b", true},
        Wildcard{"a,b", "a,b", false}, Wildcard{"a\\,b", "a,b", true},
        // Characters with a meaning in regular expressions but not
        // in simple expressions stand for themselves.
        Wildcard{"a.b", "a.b", true}, Wildcard{"a.b", "aXb", false}, Wildcard{"[ab]", "[ab]", true},
        Wildcard{"[ab]", "a", false}, Wildcard{"a+", "a+", true}, Wildcard{"a+", "aa", false},
        Wildcard{"(x)", "(x)", true}, Wildcard{"x{2}", "xx", false}, Wildcard{"x{2}", "x{2}", true},
        Wildcard{"a|b", "a|b", true}, Wildcard{"a|b", "a", false}));

// The same sorter is used throughout, so a pattern remembered from an earlier call must give way
// to a new one. "n1" matched "n*" and has to fail against "m*".
TEST(WildcardMatch, OnePatternTriedOnManyNamesAndThenAnother) {
  KNWildPathSorter sorter;
  EXPECT_TRUE(sorter.DoesWildcardMatch("n*", "n1"));
  EXPECT_TRUE(sorter.DoesWildcardMatch("n*", "n2"));
  EXPECT_FALSE(sorter.DoesWildcardMatch("n*", "m"));
  EXPECT_TRUE(sorter.DoesWildcardMatch("m*", "m"));
  EXPECT_FALSE(sorter.DoesWildcardMatch("m*", "n1"));
}

// The readable class name comes first and the compiler's own type name second. No flavor may be an
// add-on, because the class is built from the library without loading an image.
TEST(WildPathSorter, ArchiveNamesTheClassTwiceAndRebuildsFromTheLibrary) {
  KNWildPathSorter original;
  BMessage archive;
  ASSERT_EQ(B_OK, original.Archive(&archive));
  type_code type;
  int32 count = 0;
  ASSERT_EQ(B_OK, archive.GetInfo("class", &type, &count));
  ASSERT_EQ(2, count);
  EXPECT_STREQ("KNWildPathSorter", archive.FindString("class", 0));
  EXPECT_STREQ(typeid(KNWildPathSorter).name(), archive.FindString("class", 1));
  KNFileSpec spec;
  ASSERT_EQ(B_OK, archive.FindFlat(KN_NAME_ADDONSPEC, &spec));
  for (int32 i = 0; i < spec.CountFlavors(); i++) {
    KNFlavor flavor;
    ASSERT_EQ(B_OK, spec.GetFlavorAt(i, flavor));
    EXPECT_FALSE(flavor.IsAddOn());
  }

  KNDistributableObject* rebuilt = KNCreateDistributableObject(archive);
  ASSERT_NE(nullptr, dynamic_cast<KNWildPathSorter*>(rebuilt));
  // The rebuilt object gets an id of its own; the archive does not carry the original's identity
  // over.
  EXPECT_NE(original.GetId(), rebuilt->GetId());
  KNDeleteDistributableObject(rebuilt);
}

// Adding a second "class" value appends it and leaves "KNSorter" in first place, so the second
// attempt succeeds because one matching value at any position is enough.
TEST(WildPathSorter, InstantiateRefusesOtherClasses) {
  BMessage archive;
  archive.AddString("class", "KNSorter");
  EXPECT_EQ(nullptr, KNWildPathSorter::Instantiate(&archive));
  archive.AddString("class", "KNWildPathSorter");
  BArchivable* made = KNWildPathSorter::Instantiate(&archive);
  EXPECT_NE(nullptr, dynamic_cast<KNWildPathSorter*>(made));
  delete made;
}

}  // namespace
