// A node process that turns against the tree: a worker running in it sends
// files and code-loading commands up to the application's root. Nothing may
// be written outside any cache root, no code may be loaded, and the tree must
// go on working. Also: a parent naming files outside its child's cache, and
// the server's switch that lets children ship code and files to its nodes.
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace kntest;

// A path below the build directory, named for this process, gone with the
// object (a link is removed, not what it names).
struct Scratch {
  explicit Scratch(const std::string& name)
      : path(fs::absolute(name + "-" + std::to_string(getpid()))) {
    fs::remove_all(path);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string Relative() const { return path.filename().string(); }
  const fs::path path;
};

// Whether this process has mapped a file whose path holds `text`.
bool Mapped(const std::string& text) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A file message for `name` as a parent would answer a request.
BMessage FileAnswer(const char* to, const std::string& name) {
  BMessage answer(KN_INTERNAL_HEREISFILE);
  answer.AddString(KN_NAME_TO, to);
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor(name.c_str(), KN_ARCHITECTURE_X86, 7, 1234, true));
  answer.AddFlat(KN_NAME_FILESPEC, &spec);
  const char contents[] = "hostile";
  BMessage file;
  file.AddData(KN_NAME_DATA, B_ANY_TYPE, contents, 7);
  BMessage attributes;
  file.AddMessage(KN_NAME_ATTRS, &attributes);
  answer.AddMessage(KN_NAME_FILE, &file);
  return answer;
}

// An archive of the tests' worker whose add-on is the single flavor `flavor`.
BMessage WorkerFrom(const char* name, const KNFlavor& flavor) {
  BMessage archive = WorkerArchive(name);
  KNFileSpec spec;
  EXPECT_EQ(B_OK, spec.AddFlavor(flavor));
  archive.ReplaceFlat(KN_NAME_ADDONSPEC, &spec);
  return archive;
}

// The flavor of the add-on file at `path` as it is now.
KNFlavor AddOnAt(const std::string& path) {
  return KNFlavor(path.c_str(), KN_ARCHITECTURE_X86, true);
}

std::function<bool(const BMessage&)> ReplyFrom(uint32 what, const std::string& node) {
  return WithString(what, KN_NAME_FROM, node.c_str());
}

class HostileChildTest : public ::testing::Test {
 protected:
  // Adds the remote child `name` of `parent` ("" the root) on `server`.
  void AddChild(const char* parent, const char* name, const ServerProcess& server) {
    BMessage add = AddCommand(parent);
    const KNNodeSpec child = RemoteChild(name, server.Port());
    add.AddFlat(KN_NAME_CHILDREN, &child);
    tree.Send(add);
    const std::string from = std::string("/") + parent;
    ASSERT_EQ(tree.App().WaitFor(ReplyFrom(kSuccess, from), 1).size(), 1u);
    tree.App().Forget();
  }

  // Ships the worker `archive` to the node at `path`; whether it succeeded.
  bool Ship(const char* path, const BMessage& archive) {
    BMessage add = AddCommand(path);
    add.AddMessage(KN_NAME_WORKERS, &archive);
    tree.Send(add);
    const std::string from = std::string("/") + path;
    const std::vector<BMessage> replies = tree.App().WaitFor(
        [&from](const BMessage& reply) {
          const char* sender = reply.FindString(KN_NAME_FROM);
          return (reply.what == kSuccess || reply.what == kFailure) && sender != nullptr &&
                 from == sender;
        },
        1);
    tree.App().Forget();
    return replies.size() == 1 && replies[0].what == kSuccess;
  }

  // Has the worker at `path` send each message into the tree, then pings it:
  // its answer comes up the same way after them, so when it is here every
  // node on the way has handled them.
  void SendFromWorker(const char* path, const std::vector<BMessage>& messages) {
    for (const BMessage& message : messages) {
      BMessage forward(servertest::kForward);
      forward.AddString(KN_NAME_TO, path);
      forward.AddMessage(servertest::kMessage, &message);
      tree.Send(forward);
    }
    ASSERT_TRUE(Pinged(path));
  }

  // Whether a worker at `path` (any of them) answers a ping.
  bool Pinged(const char* path) {
    const int32 seq = ++pings;
    BMessage ping(servertest::kPing);
    ping.AddString(KN_NAME_TO, path);
    ping.AddInt32(servertest::kSeq, seq);
    tree.Send(ping);
    return tree.App()
               .WaitFor(
                   [seq](const BMessage& message) {
                     int32 got = -1;
                     return message.what == servertest::kPong &&
                            message.FindInt32(servertest::kSeq, &got) == B_OK && got == seq;
                   },
                   1)
               .size() >= 1;
  }

  Scratch nearDirectory{"hostile-near"};
  Scratch farDirectory{"hostile-far"};
  Scratch outside{"hostile-outside"};
  ServerProcess nearServer;
  ServerProcess farServer;
  TestTree tree;
  int32 pings = 0;
};

TEST_F(HostileChildTest, FilesAndCodeSentUpFromANodeProcessChangeNothing) {
  fs::create_directories(nearDirectory.path);
  fs::create_directories(outside.path);
  ASSERT_TRUE(nearServer.Launch({}, nearDirectory.path.string())) << nearServer.Output();
  AddChild("", "child", nearServer);
  ASSERT_TRUE(Ship("child", WorkerArchive("w"))) << nearServer.Output();

  // The root keeps its files in the build directory: a link there leads out,
  // and an add-on there, under a name no one else uses, is what a command
  // would load into this process.
  Scratch link{"hostile-link"};
  fs::create_directory_symlink(outside.path, link.path);
  Scratch addOnCopy{"hostile-addon"};
  fs::create_directories(addOnCopy.path);
  fs::copy_file(servertest::kWorkerAddOn, addOnCopy.path / "ServerTestWorker");
  const std::string addOn = addOnCopy.Relative() + "/ServerTestWorker";

  Scratch unrequested{"hostile-unrequested"};
  Scratch climbed{"hostile-climbed"};
  const std::string names[] = {
      (outside.path / "absolute").string(),
      addOnCopy.Relative() + "/../" + climbed.Relative(),
      link.Relative() + "/through",
      unrequested.Relative(),
      addOn,  // over the add-on itself
  };
  std::vector<BMessage> hostile;
  for (const std::string& name : names) hostile.push_back(FileAnswer("/", name));
  BMessage command = AddCommand("/");
  BMessage archive = WorkerFrom("smuggled", AddOnAt(addOn));
  command.AddMessage(KN_NAME_WORKERS, &archive);
  KNFileSpec files;
  files.AddFlavor(KNFlavor(addOn.c_str()));
  command.AddFlat(KN_NAME_FILES, &files);
  hostile.push_back(command);
  SendFromWorker("child", hostile);

  EXPECT_TRUE(fs::is_empty(outside.path));
  EXPECT_FALSE(fs::exists(unrequested.path));
  EXPECT_FALSE(fs::exists(climbed.path));
  std::ifstream copy(addOnCopy.path / "ServerTestWorker", std::ios::binary);
  std::string head(7, '\0');
  copy.read(&head[0], 7);
  EXPECT_NE(head, "hostile");
  // The command's worker and file are refused at the root, and no code of
  // it was loaded here.
  EXPECT_EQ(tree.App().WaitFor(ReplyFrom(kFailure, "/"), 2).size(), 2u);
  EXPECT_TRUE(tree.App().Kept(ReplyFrom(kSuccess, "/")).empty());
  EXPECT_FALSE(Mapped(addOnCopy.Relative()));

  // The tree goes on working.
  EXPECT_TRUE(Ship("child", WorkerArchive("w2")));
  EXPECT_TRUE(Pinged("child"));
}

TEST_F(HostileChildTest, ANodeProcessStoresNothingOutsideItsCache) {
  // Its cache is its server's directory; a link there leads out.
  fs::create_directories(nearDirectory.path);
  fs::create_directories(outside.path);
  fs::create_directory_symlink(outside.path, nearDirectory.path / "add-ons");
  ASSERT_TRUE(nearServer.Launch({}, nearDirectory.path.string())) << nearServer.Output();
  AddChild("", "child", nearServer);

  // The add-on by its own name would be stored behind the link; named by a
  // path that climbs out of the cache or by an absolute one, it is not even
  // asked for where the node does not have it.
  const KNFlavor original = AddOnAt(servertest::kWorkerAddOn);
  Scratch escaped{"hostile-escaped"};
  const std::string names[] = {
      "../" + nearDirectory.Relative() + "/../" + escaped.Relative() + "/ServerTestWorker",
      (escaped.path / "ServerTestWorker").string(),
  };
  EXPECT_FALSE(Ship("child", WorkerArchive("behind-link")));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const KNFlavor flavor(name.c_str(), KN_ARCHITECTURE_X86,
                          static_cast<uint64>(original.GetSize()),
                          static_cast<uint32>(original.GetModificationTime()), true);
    EXPECT_FALSE(Ship("child", WorkerFrom("outside", flavor)));
  }
  EXPECT_FALSE(fs::exists(escaped.path));
  EXPECT_TRUE(fs::is_empty(outside.path));
  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(nearDirectory.path))
    stored.push_back(entry.path().filename().string());
  EXPECT_EQ(stored, std::vector<std::string>{"add-ons"});

  // An absolute add-on that is already on the machine loads from where it is.
  EXPECT_TRUE(
      Ship("child", WorkerFrom("absolute", AddOnAt(fs::absolute(servertest::kWorkerAddOn)))));
  EXPECT_TRUE(Pinged("child"));
  EXPECT_TRUE(fs::is_empty(outside.path));
}

TEST_F(HostileChildTest, ChildrenShipCodeToANodeOnlyWhereItsServerAllowsIt) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "refused");
    ServerProcess near;
    ServerProcess far;
    fs::create_directories(nearDirectory.path);
    fs::create_directories(farDirectory.path);
    std::vector<std::string> arguments;
    if (allowed) arguments.push_back("childcommands=allow");
    ASSERT_TRUE(near.Launch(arguments, nearDirectory.path.string())) << near.Output();
    ASSERT_TRUE(far.Launch({}, farDirectory.path.string())) << far.Output();
    const std::string child = allowed ? "open" : "closed";
    AddChild("", child.c_str(), near);
    AddChild(child.c_str(), "grand", far);
    const std::string grand = child + "/grand";
    ASSERT_TRUE(Ship(grand.c_str(), WorkerArchive("w"))) << far.Output();

    // Straight to the parent: a path from the root would pass the root too.
    BMessage command = AddCommand("..");
    BMessage archive = WorkerArchive("smuggled");
    command.AddMessage(KN_NAME_WORKERS, &archive);
    SendFromWorker(grand.c_str(), {command});
    const std::vector<BMessage> replies = tree.App().WaitFor(
        [&child](const BMessage& reply) {
          const char* sender = reply.FindString(KN_NAME_FROM);
          return (reply.what == kSuccess || reply.what == kFailure) && sender != nullptr &&
                 "/" + child == sender;
        },
        1);
    ASSERT_EQ(replies.size(), 1u) << near.Output() << far.Output();
    EXPECT_EQ(replies[0].what, allowed ? kSuccess : kFailure);
    // The worker that was let in answers from the child.
    if (allowed) {
      EXPECT_TRUE(Pinged(child.c_str()));
    }
    tree.App().Forget();
  }
}

}  // namespace
