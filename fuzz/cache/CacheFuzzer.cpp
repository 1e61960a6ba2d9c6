// Feeds the file-cache messages a hostile child (or a confused parent) can
// send to a tree of local nodes: KN_INTERNAL_NEEDFILE, KN_INTERNAL_HEREISFILE
// and KN_COMMAND_ADDCOMPONENTS with "knFiles" (and workers), with file specs
// built from the input or taken as raw bytes. After each input the tree must
// answer, and nothing may have appeared outside the nodes' cache roots.
//
// Everything lives in a temporary directory the fuzzer makes for itself:
//   T/l1/l2/l3/root   the root's cache (its working directory), with data/f
//   T/l1/l2/l3/child  the cache of the root's child "c"
//   T/l1/l2/l3/grand  the cache of c's child "g"
//   T/outside         must stay empty; each cache has "link" leading there
// Names are built so that, even if the cache let them through, they would
// resolve inside T: a ".." never climbs above T, absolute names start at T.
// T is removed at exit. The fuzzer works in T, so give it absolute paths:
//   cache_fuzzer -artifact_prefix=/abs/out/ /abs/work-corpus /abs/fuzz/cache/corpus
//
// Input, byte by byte (missing bytes read as 0):
//   mode   bits 0-1 kind: NEEDFILE, HEREISFILE, ADDCOMPONENTS with knFiles,
//                   the same with a worker archive naming the file spec as its add-on
//          bits 2-3 way in: at the root from child c, at the root from no
//                   stream, at c from its parent, at the root from its parent
//          bit 4 the policies take code and files from children
//          bit 5 HEREISFILE carries a file; bit 6 it says "don't save"
//          bit 7 the file spec is raw bytes: a length byte, then the bytes
//   spec   (not raw) a count byte (1 + count % 3 flavors), then per flavor:
//          a name (a byte: bit 7 absolute, bits 0-2 component count 1..4,
//          then per component a byte choosing a word, or a length and
//          letters), bits byte, size byte (0: the seed file's size),
//          time byte (0: the seed file's time), add-on byte
//   the rest: the contents of the file a HEREISFILE carries
#include <KNDefaultAccessPolicy.h>
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNNodeSpec.h>
#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <knNodeMessageStream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32 kAnswer = B_MAKE_TYPE_CODE('f', 'a', 'n', 's');
constexpr char kLabel[] = "label";
constexpr char kSeedContents[] = "the seed file";

void Check(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "cache fuzzer: %s\n", what);
  abort();
}

std::atomic<bool> gTakeFromChildren{false};

class FuzzPolicy : public KNDefaultAccessPolicy {
 public:
  FuzzPolicy() : KNDefaultAccessPolicy(2958, 0, nullptr, B_NORMAL_PRIORITY, KN_ENCODING_NONE) {}
  bool OkayToAcceptCommandFromChild(const BMessage&) override { return gTakeFromChildren.load(); }
  KNAccessPolicy* MakeNodePolicy() override { return new FuzzPolicy; }
};

// The application above the root: counts the answers to the fences.
class Application : public BLooper {
 public:
  void MessageReceived(BMessage* message) override {
    int32 label;
    if (message->what != kAnswer || message->FindInt32(kLabel, &label) != B_OK) return;
    std::lock_guard<std::mutex> lock(fMutex);
    if (label > fLast) fLast = label;
    fArrived.notify_all();
  }
  bool WaitFor(int32 label) {
    std::unique_lock<std::mutex> lock(fMutex);
    return fArrived.wait_for(lock, std::chrono::seconds(30), [&] { return fLast >= label; });
  }

 private:
  std::mutex fMutex;
  std::condition_variable fArrived;
  int32 fLast = 0;  // the highest label answered; guarded by fMutex
};

struct Tree {
  std::string top;  // T
  std::string caches;
  std::string outside;
  Application* app = nullptr;
  BMessenger root;
  int32 rootID = -1;
  int32 label = 0;
  time_t seedTime = 0;

  std::string Cache(const char* name) const { return caches + "/" + name; }

  // A command to `to` whose success reply comes to the application.
  BMessage Command(uint32 what, const char* to) {
    BMessage command(what);
    command.AddString(KN_NAME_TO, to);
    BMessage answer(kAnswer);
    answer.AddString(KN_NAME_TO, "/..");
    answer.AddString(KN_NAME_WHICHSORTER, "wildpath");
    answer.AddInt32(kLabel, ++label);
    command.AddMessage(KN_NAME_ONSUCCESS, &answer);
    return command;
  }

  // Everything posted before has been handled at each node on the way to
  // `path` when this returns.
  void Fence(const char* path) {
    BMessage get = Command(KN_COMMAND_GETPARAMETERS, path);
    get.AddInt32(KN_NAME_DEBUG, 0);
    Check(root.SendMessage(&get) == B_OK, "the root is gone");
    Check(app->WaitFor(label), "the tree stopped answering");
  }

  void AddChild(const char* parent, const char* name, const std::string& cacheRoot) {
    BMessage add = Command(KN_COMMAND_ADDCOMPONENTS, parent);
    BMessage specMessage;
    specMessage.AddString(KN_NAME_CACHEROOT, cacheRoot.c_str());
    KNNodeSpec spec(name, specMessage);
    add.AddFlat(KN_NAME_CHILDREN, &spec);
    Check(root.SendMessage(&add) == B_OK, "the root is gone");
    Check(app->WaitFor(label), "no child was made");
  }
};

Tree* gTree = nullptr;

// What is below T that no cache may change, as it was made.
std::set<std::string> Fixed(const Tree& tree) {
  std::set<std::string> paths;
  for (const char* name : {"root", "child", "grand"}) {
    paths.insert(tree.Cache(name));
    paths.insert(tree.Cache(name) + "/link");
  }
  paths.insert(tree.Cache("root") + "/data");
  paths.insert(tree.Cache("root") + "/data/f");
  for (std::string path = tree.caches; path != tree.top; path = fs::path(path).parent_path())
    paths.insert(path);
  paths.insert(tree.outside);
  return paths;
}

bool InsideAWritableCache(const Tree& tree, const std::string& path) {
  for (const char* name : {"child", "grand"}) {
    const std::string cache = tree.Cache(name) + "/";
    if (path.compare(0, cache.size(), cache) == 0) return true;
  }
  return false;
}

// Nothing new anywhere below T but inside the caches that may fill.
void CheckNothingEscaped(const Tree& tree) {
  static const std::set<std::string> fixed = Fixed(tree);
  std::error_code error;
  for (fs::recursive_directory_iterator it(tree.top, error), end; it != end; it.increment(error)) {
    Check(!error, "cannot walk the temporary directory");
    const std::string path = it->path().string();
    if (fixed.count(path) == 1 || InsideAWritableCache(tree, path)) continue;
    fprintf(stderr, "cache fuzzer: written outside every cache: %s\n", path.c_str());
    abort();
  }
}

void EmptyCaches(const Tree& tree) {
  for (const char* name : {"child", "grand"}) {
    for (const auto& entry : fs::directory_iterator(tree.Cache(name))) {
      if (entry.path().filename() != "link") fs::remove_all(entry.path());
    }
  }
}

void SetUp() {
  char pattern[] = "/tmp/kn-cache-fuzz-XXXXXX";
  Check(mkdtemp(pattern) != nullptr, "no temporary directory");
  Tree* tree = new Tree;
  tree->top = pattern;
  tree->caches = tree->top + "/l1/l2/l3";
  tree->outside = tree->top + "/outside";
  fs::create_directories(tree->outside);
  for (const char* name : {"root", "child", "grand"}) {
    fs::create_directories(tree->Cache(name));
    fs::create_directory_symlink(tree->outside, tree->Cache(name) + "/link");
  }
  fs::create_directories(tree->Cache("root") + "/data");
  std::ofstream(tree->Cache("root") + "/data/f") << kSeedContents;
  struct stat st;
  Check(stat((tree->Cache("root") + "/data/f").c_str(), &st) == 0, "no seed file");
  tree->seedTime = st.st_mtime;
  Check(chdir(tree->Cache("root").c_str()) == 0, "cannot enter the root's cache");

  tree->app = new Application;
  tree->app->Run();
  tree->rootID = GetNextConnectionID() + 1;
  BLooper* root = KNCreateRootNode(BMessenger(tree->app), new FuzzPolicy);
  Check(root != nullptr, "no root");
  tree->root = BMessenger(root);
  root->Run();
  tree->AddChild("", "c", tree->Cache("child"));
  tree->AddChild("c", "g", tree->Cache("grand"));
  gTree = tree;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(gTree->top, ignored);
  });
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
  uint8_t Byte() { return fPosition < fSize ? fData[fPosition++] : 0; }
  std::string Rest() {
    std::string rest(reinterpret_cast<const char*>(fData) + fPosition, fSize - fPosition);
    fPosition = fSize;
    return rest;
  }
  std::string Take(size_t count) {
    std::string taken;
    while (count-- > 0 && fPosition < fSize) taken += static_cast<char>(fData[fPosition++]);
    return taken;
  }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPosition = 0;
};

// A name that resolves inside T whatever is done with it: relative ones
// start four levels below T, absolute ones at T, and a ".." that would climb
// above T becomes a plain component.
std::string Name(Input& in, const Tree& tree) {
  static const char* const kWords[] = {"data", "f", "..", ".", "link", "", "sub", "x"};
  const uint8_t head = in.Byte();
  const bool absolute = (head & 0x80) != 0;
  int depth = absolute ? 0 : 4;
  std::string name = absolute ? tree.top : "";
  const int count = 1 + (head & 0x03);
  for (int i = 0; i < count; i++) {
    const uint8_t choice = in.Byte();
    std::string component;
    if (choice < 0x80) {
      component = kWords[choice % 8];
    } else {
      for (char c : in.Take(choice % 9))
        component += "abcdefghijklmnopqrstuvwxyz0123456789._-"[static_cast<uint8_t>(c) % 39];
    }
    if (component == "..") {
      if (depth == 0)
        component = "x";
      else
        depth--;
    } else if (component == "link") {
      depth = 2;  // T/outside, and a directory below it
    } else if (!component.empty() && component != ".") {
      depth++;
    }
    if (!name.empty() || absolute) name += "/";
    name += component;
  }
  return name;
}

// Whether a name taken from raw bytes could reach outside T if let through.
bool MightLeaveTheFuzzersDirectory(const char* name) {
  return name[0] == '/' || std::strstr(name, "..") != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tree& tree = *gTree;
  Input in(data, size);
  const uint8_t mode = in.Byte();
  const int kind = mode & 0x03;
  const int way = (mode >> 2) & 0x03;
  gTakeFromChildren = (mode & 0x10) != 0;

  std::string rawSpec;
  KNFileSpec spec;
  if (mode & 0x80) {
    rawSpec = in.Take(in.Byte());
    KNFileSpec parsed;
    if (parsed.Unflatten(KN_FILESPEC_TYPE, rawSpec.data(), static_cast<ssize_t>(rawSpec.size())) ==
        B_OK) {
      KNFlavor flavor;
      for (int32 i = 0; parsed.GetFlavorAt(i, flavor) == B_OK; i++) {
        if (MightLeaveTheFuzzersDirectory(flavor.GetCacheName()) ||
            MightLeaveTheFuzzersDirectory(flavor.GetNativeName()))
          return -1;
      }
    }
  } else {
    const int flavors = 1 + in.Byte() % 3;
    const std::string seedName = "data/f";
    for (int i = 0; i < flavors; i++) {
      const std::string name = Name(in, tree);
      static const uint32 kBits[] = {KN_ARCHITECTURE_X86, KN_ARCHITECTURE_PPC, 0xFFFFFF, 0};
      const uint8_t bits = in.Byte();
      const uint8_t sizeByte = in.Byte();
      const uint8_t timeByte = in.Byte();
      const bool addOn = (in.Byte() & 1) != 0;
      const uint64 fileSize = sizeByte == 0 ? sizeof(kSeedContents) - 1 : sizeByte;
      const uint32 fileTime = timeByte == 0 ? static_cast<uint32>(tree.seedTime) : timeByte;
      spec.AddFlavor(KNFlavor(name.c_str(), (bits & 0x80) ? seedName.c_str() : name.c_str(),
                              kBits[bits & 0x03], fileSize, fileTime, addOn));
    }
  }
  const std::string contents = in.Rest();

  static const uint32 kCodes[] = {KN_INTERNAL_NEEDFILE, KN_INTERNAL_HEREISFILE,
                                  KN_COMMAND_ADDCOMPONENTS, KN_COMMAND_ADDCOMPONENTS};
  BMessage message = kind >= 2 ? tree.Command(KN_COMMAND_ADDCOMPONENTS, way == 2 ? "c" : "")
                               : BMessage(kCodes[kind]);
  if (kind < 2) message.AddString(KN_NAME_TO, way == 2 ? "c" : "");
  message.AddString(KN_NAME_WHICHSORTER, "wildpath");
  const char* field = kind >= 2 ? KN_NAME_FILES : KN_NAME_FILESPEC;
  if (!rawSpec.empty() || (mode & 0x80))
    message.AddData(field, KN_FILESPEC_TYPE, rawSpec.data(), static_cast<ssize_t>(rawSpec.size()),
                    false);
  else
    message.AddFlat(field, &spec);
  if (kind == 3) {
    BMessage archive;
    archive.AddString("class", "NoSuchWorker");
    if (!rawSpec.empty())
      archive.AddData(KN_NAME_ADDONSPEC, KN_FILESPEC_TYPE, rawSpec.data(),
                      static_cast<ssize_t>(rawSpec.size()), false);
    else
      archive.AddFlat(KN_NAME_ADDONSPEC, &spec);
    message.AddMessage(KN_NAME_WORKERS, &archive);
  }
  if (kind == 1 && (mode & 0x20)) {
    BMessage file;
    if (!contents.empty())
      file.AddData(KN_NAME_DATA, B_ANY_TYPE, contents.data(),
                   static_cast<ssize_t>(contents.size()));
    BMessage attributes;
    file.AddMessage(KN_NAME_ATTRS, &attributes);
    message.AddMessage(KN_NAME_FILE, &file);
  }
  if (kind == 1 && (mode & 0x40)) message.AddString(KN_NAME_DONTSAVEFILE, "");
  // The root's child is the connection after the root's two; its parent's
  // id is the one after the root's own.
  if (way == 0) message.AddInt32(KN_NAME_CID, tree.rootID + 2);
  if (way == 3) message.AddInt32(KN_NAME_CID, tree.rootID + 1);
  Check(tree.root.SendMessage(&message) == B_OK, "the root is gone");

  // Requests, answers and forwarded copies take a few hops each way.
  for (int round = 0; round < 3; round++) {
    tree.Fence("");
    tree.Fence("c");
    tree.Fence("c/g");
  }
  CheckNothingEscaped(tree);
  EmptyCaches(tree);
  return 0;
}
