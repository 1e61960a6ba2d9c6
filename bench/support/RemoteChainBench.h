// A chain of node processes for shipping files: the root in this process,
// "child" on one server and "child/grand" on another, each server running in
// a directory of its own (so each node process keeps its own cache).
// Shared by the benchmarks that ship files through remote hops.
#ifndef REMOTE_CHAIN_BENCH_H
#define REMOTE_CHAIN_BENCH_H

#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ServerTestSupport.h"

namespace remote_chain {

namespace fs = std::filesystem;

inline constexpr char kRemoteScratch[] = "filecache-bench-remote";

// The root here, "child" on the near server and "child/grand" on the far
// one.
class RemoteChain {
 public:
  RemoteChain() {
    fs::remove_all(kRemoteScratch);
    fs::create_directories(Directory("near"));
    fs::create_directories(Directory("far"));
    fs::create_directories(Directory("data"));
  }
  ~RemoteChain() {
    tree.reset();
    std::error_code ignored;
    fs::remove_all(kRemoteScratch, ignored);
  }

  // False when a server or a child did not come up.
  bool Start() {
    if (!nearServer.Launch({}, fs::absolute(Directory("near")).string()) ||
        !farServer.Launch({}, fs::absolute(Directory("far")).string()))
      return false;
    tree = std::make_unique<kntest::TestTree>();
    BMessage add = kntest::AddCommand("");
    const KNNodeSpec child = kntest::RemoteChild("child", nearServer.Port());
    add.AddFlat(KN_NAME_CHILDREN, &child);
    tree->Send(add);
    if (tree->App().WaitFor(kntest::WithString(kntest::kSuccess, KN_NAME_FROM, "/"), 1).size() != 1)
      return false;
    add = kntest::AddCommand("child");
    const KNNodeSpec grand = kntest::RemoteChild("grand", farServer.Port());
    add.AddFlat(KN_NAME_CHILDREN, &grand);
    tree->Send(add);
    return tree->App()
                   .WaitFor(kntest::WithString(kntest::kSuccess, KN_NAME_FROM, "/child"), 1)
                   .size() == 1 &&
           kntest::ChildrenOf(nearServer.Pid()).size() == 1 &&
           kntest::ChildrenOf(farServer.Pid()).size() == 1;
  }

  static std::string Directory(const char* name) {
    return std::string(kRemoteScratch) + "/" + name;
  }

  // A file of `size` bytes, named relative to this process's directory as
  // the nodes will name it below theirs.
  static std::string MakeDataFile(const char* name, size_t size) {
    const std::string path = Directory("data") + "/" + name;
    std::string contents(size, '\0');
    for (size_t i = 0; i < size; i++) contents[i] = static_cast<char>((i * 2654435761u) >> 24);
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // Has the grandchild cache the file (the child caches it on the way);
  // false when the command failed or the copy is not there.
  bool Ship(const std::string& path) {
    tree->App().Forget();
    KNFileSpec spec;
    spec.AddFlavor(KNFlavor(path.c_str()));
    BMessage add = kntest::AddCommand("child/grand");
    add.AddFlat(KN_NAME_FILES, &spec);
    BMessage done = kntest::ReplyTemplate(kntest::kDone);
    add.AddMessage(KN_NAME_WHENDONE, &done);
    tree->Send(add);
    if (tree->App().WaitFor(kntest::WithCode(kntest::kDone), 1).size() != 1) return false;
    std::error_code error;
    return tree->App().Kept(kntest::WithCode(kntest::kFailure)).empty() &&
           fs::file_size(Copy("far", path), error) == fs::file_size(path, error) && !error;
  }

  // Removes both node processes' copies, so that the next shipment fetches
  // again.
  static void Forget(const std::string& path) {
    fs::remove(Copy("near", path));
    fs::remove(Copy("far", path));
  }

  pid_t ChildPid() { return kntest::ChildrenOf(nearServer.Pid())[0].pid; }
  pid_t GrandchildPid() { return kntest::ChildrenOf(farServer.Pid())[0].pid; }

 private:
  static std::string Copy(const char* node, const std::string& path) {
    return Directory(node) + "/" + path;
  }

  kntest::ServerProcess nearServer;
  kntest::ServerProcess farServer;
  std::unique_ptr<kntest::TestTree> tree;  // ends before the servers
};

}  // namespace remote_chain

#endif  // REMOTE_CHAIN_BENCH_H
