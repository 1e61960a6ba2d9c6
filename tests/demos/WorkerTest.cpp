// Each demo worker built from its archive, as a node builds it, with a node
// that only records what reaches it: the archive it gives back, the window
// and drawing thread it opens, the reports it passes up, the messages it
// takes, and a clean end.
#include <KNDefaultAccessPolicy.h>
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNNodeSpec.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <knNode.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "DemoDefs.h"
#include "DemoTestSupport.h"

namespace {

using kdtest::Int32Of;
using kdtest::MessageLog;

// Sent only by the unknown-message test. Sync marks its place with a KD_STAT report instead,
// because that is a message the worker passes on to its node.
const uint32 kMarker = B_MAKE_TYPE_CODE('m', 'r', 'k', 'r');

// A christened, running node whose own handling only records what arrives.
class RecordingNode : public knNode {
 public:
  // The christening gives the node the path "/", which the tests later expect as the sender of a
  // worker's farewell. It comes last, once the base class and fLog are set up.
  explicit RecordingNode(MessageLog& log)
      : knNode(BMessenger(), 11, 10, BMessage(), KNNodeSpec("<test>"), false,
               new KNDefaultAccessPolicy(2958, 0, nullptr, B_NORMAL_PRIORITY, KN_ENCODING_NONE)),
        fLog(log) {
    BMessage christening(KN_INTERNAL_NODEPATH);
    christening.AddString(KN_NAME_PATH, "/");
    Christen(&christening);
  }
  // Nothing goes on to knNode, so a request such as KN_INTERNAL_REMOVEWORKER is recorded but not
  // carried out. The worker that sent it stays alive until TearDown deletes it.
  void MessageReceived(BMessage* message) override { fLog.Add(*message); }

 private:
  // The log belongs to the fixture and must outlive the node. It does, since the fixture's members
  // are destroyed only after TearDown has ended the node.
  MessageLog& fLog;
};

// One worker of the member, built from its archive and started in a
// recording node (which does not own it).
class DemoWorkerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    node = new RecordingNode(nodeLog);
    ASSERT_GT(node->Run(), 0);
  }
  // The worker goes first, because it still sends its node a KD_WORKER_GONE on its way out and
  // needs the node alive for that. A test that deletes the worker itself must set the pointer to
  // nullptr, or it would be deleted twice.
  void TearDown() override {
    KNDeleteDistributableObject(worker);
    if (node->Lock()) node->QuitAndWait();
  }

  const char* Member() const { return GetParam(); }
  // Differs from the class name on purpose of the checks: a heading such as "OvalWorker [demo
  // OvalWorker]:" shows which of the two was printed where.
  std::string Name() const { return std::string("demo ") + Member(); }
  std::string ThreadName() const { return kdtest::DrawingThreadName(Member()); }

  // Builds the worker from `archive` and starts it in the node.
  void StartWorker(const BMessage& archive) {
    KNDistributableObject* object = KNCreateDistributableObject(archive);
    ASSERT_NE(nullptr, object);
    worker = dynamic_cast<KNWorker*>(object);
    ASSERT_NE(nullptr, worker);
    // The node is set before Start so that whatever the worker reports from then on ends up in
    // nodeLog. A failed ASSERT above leaves only this helper, not the test that called it.
    worker->setNode(node);
    worker->Start();
  }
  void StartWorker() { StartWorker(kdtest::DemoArchive(Member(), Name().c_str())); }

  // Starts the worker and waits for the first report of its drawing thread,
  // which follows the first frame.
  void StartDrawingWorker() {
    StartWorker();
    ASSERT_TRUE(nodeLog
                    .NextWhere([](const BMessage& m) {
                      // A count of 0 is enough, since a report proves that the thread runs even if
                      // its frames found the window busy. Negative counts are left to the marker
                      // that Sync sends.
                      return m.what == KD_STAT && Int32Of(m, KD_NAME_STAT) >= 0;
                    })
                    .has_value());
  }

  // Waits until the worker has handled everything sent to it so far: a
  // report it passes on reaches the node after them.
  void Sync() {
    // The worker handles its messages in the order they were sent, so once the marker has come out
    // at the node, everything sent before it has been dealt with. Real reports count shapes and
    // are not negative, so -12345 cannot be mistaken for one.
    BMessage marker(KD_STAT);
    marker.AddInt32(KD_NAME_STAT, -12345);
    ASSERT_EQ(B_OK, worker->GetMessenger().SendMessage(&marker));
    ASSERT_TRUE(nodeLog
                    .NextWhere([](const BMessage& m) {
                      return m.what == KD_STAT && Int32Of(m, KD_NAME_STAT) == -12345;
                    })
                    .has_value());
  }

  MessageLog nodeLog;
  RecordingNode* node = nullptr;
  KNWorker* worker = nullptr;  // ours
};

TEST_P(DemoWorkerTest, OpensOneDrawingWindowAndPassesItsReportsUpTheTree) {
  StartWorker();
  int32 shapes = 0;
  // Goes on until a report counts something. Each report on the way must be addressed to the
  // application and hold a whole number of frames: at 4 shapes a frame, 0 and 12 would pass and 10
  // would fail.
  while (shapes == 0) {
    std::optional<BMessage> stat = nodeLog.Next(KD_STAT);
    ASSERT_TRUE(stat.has_value());
    EXPECT_STREQ(KD_PATH_TO_APPLICATION, stat->FindString(KN_NAME_TO));
    shapes = Int32Of(*stat, KD_NAME_STAT);
    // A frame that found the window busy counts nothing.
    ASSERT_EQ(0, shapes % kdtest::ShapesPerFrame(Member())) << shapes;
  }
  EXPECT_EQ(1, kdtest::CountThreads(ThreadName().c_str()));

  // A second request opens nothing more.
  ASSERT_EQ(B_OK, worker->GetMessenger().SendMessage(KD_OPEN_WINDOW));
  // Without this the threads could be counted before the worker has even seen the second request,
  // and the check would prove nothing.
  Sync();
  EXPECT_EQ(1, kdtest::CountThreads(ThreadName().c_str()));
}

TEST_P(DemoWorkerTest, ArchivesItsNameAndItsOwnAddOn) {
  StartWorker();
  EXPECT_EQ(Name(), worker->GetName());
  BMessage archive;
  ASSERT_EQ(B_OK, worker->Archive(&archive));
  EXPECT_STREQ(Name().c_str(), archive.FindString(KD_NAME_NAME));
  type_code type;
  int32 count = 0;
  // An archive may carry several "class" entries, and the worker's own class has to be the last of
  // them: with a count of 3 it is read at index 2.
  ASSERT_EQ(B_OK, archive.GetInfo("class", &type, &count));
  EXPECT_STREQ(Member(), archive.FindString("class", count - 1));

  KNFileSpec spec;
  ASSERT_EQ(B_OK, archive.FindFlat(KN_NAME_ADDONSPEC, &spec));
  // Only the add-on for this machine is here; the library itself is not
  // installed where its flavors name it.
  ASSERT_EQ(1, spec.CountFlavors());
  KNFlavor flavor;
  ASSERT_EQ(B_OK, spec.GetFlavorAt(0, flavor));
  EXPECT_STREQ(kdtest::AddOnPath(Member()).c_str(), flavor.GetNativeName());
  EXPECT_EQ(uint32(KN_ARCHITECTURE_X86), flavor.GetArchitectureBits());
  EXPECT_TRUE(flavor.IsAddOn());

  // The archive builds another worker of the same name.
  KNDistributableObject* copy = KNCreateDistributableObject(archive);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(Name(), dynamic_cast<KNWorker*>(copy)->GetName());
  // The id belongs to the object and is not carried over by the archive, unlike the name. The copy
  // gets neither a node nor a Start and is deleted as it is.
  EXPECT_NE(worker->GetId(), copy->GetId());
  KNDeleteDistributableObject(copy);
}

// Runs with `directory` as the working directory, where relative add-on
// paths are looked up, until it goes.
class WorkingDirectory {
 public:
  // The working directory is shared by the whole process, so the worker's threads see the change
  // too. Keep the scope of such an object as short as the call that needs it.
  explicit WorkingDirectory(const std::filesystem::path& directory)
      : fPrevious(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~WorkingDirectory() { std::filesystem::current_path(fPrevious); }

 private:
  // An absolute path, so the way back does not depend on where the process stands when the
  // destructor runs.
  const std::filesystem::path fPrevious;
};

TEST_P(DemoWorkerTest, ArchivingWhereItsAddOnIsNotFailsAndSaysSo) {
  StartWorker();
  // Made absolute before the directory changes, so the path means the same place inside and
  // outside the scope below.
  const std::filesystem::path empty =
      std::filesystem::absolute(testsupport::UniqueName("demo-no-add-ons"));
  std::filesystem::create_directories(empty);
  BMessage archive;
  status_t status;
  std::string printed;
  {
    // Only the archiving and its output belong in this scope. The results are kept in variables
    // outside it and checked after the old directory is back.
    WorkingDirectory there(empty);
    testing::internal::CaptureStdout();
    status = worker->Archive(&archive);
    printed = testing::internal::GetCapturedStdout();
  }
  EXPECT_NE(B_OK, status);
  const std::string path = kdtest::AddOnPath(Member());
  EXPECT_EQ(std::string(Member()) + "::GetAddOnSpec:  Error adding intel " + Member() +
                " flavor '" + path + "'\n",
            printed);
  // A failed lookup must not leave a half-filled add-on entry in the archive.
  EXPECT_FALSE(archive.HasData(KN_NAME_ADDONSPEC, KN_FILESPEC_TYPE));
  std::filesystem::remove_all(empty);
}

TEST_P(DemoWorkerTest, NamesThePowerPcFlavorWhenItsFileIsHere) {
  StartWorker();
  // A directory holding this machine's add-on and a PowerPC one beside it.
  const std::filesystem::path both =
      std::filesystem::absolute(testsupport::UniqueName("demo-both-add-ons"));
  // Clears what an earlier run may have left, since copy_file fails when its target exists.
  std::filesystem::remove_all(both);
  std::filesystem::create_directories(both / "add-ons/x86");
  std::filesystem::create_directories(both / "add-ons/ppc");
  const std::string x86 = kdtest::AddOnPath(Member());
  // Any content will do here: the file is never loaded, and the test looks only at its path,
  // architecture and size. The 20 characters written below make a size of 20 bytes.
  const std::string ppc = std::string("add-ons/ppc/") + Member();
  // Joining works because the add-on path is relative; an absolute one would replace the directory
  // in front of it. The copy therefore lies where the worker looks once this directory is the
  // current one.
  std::filesystem::copy_file(x86, both / x86);
  { std::ofstream(both / ppc) << "not for this machine"; }

  BMessage archive;
  {
    WorkingDirectory there(both);
    ASSERT_EQ(B_OK, worker->Archive(&archive));
  }
  KNFileSpec spec;
  ASSERT_EQ(B_OK, archive.FindFlat(KN_NAME_ADDONSPEC, &spec));
  ASSERT_EQ(2, spec.CountFlavors());
  KNFlavor flavor;
  // The PowerPC flavor comes second, after the one for this machine at index 0.
  ASSERT_EQ(B_OK, spec.GetFlavorAt(1, flavor));
  EXPECT_STREQ(ppc.c_str(), flavor.GetCacheName());
  EXPECT_EQ(uint32(KN_ARCHITECTURE_PPC), flavor.GetArchitectureBits());
  EXPECT_TRUE(flavor.IsAddOn());
  EXPECT_EQ(std::filesystem::file_size(both / ppc), flavor.GetSize());
  std::filesystem::remove_all(both);
}

TEST_P(DemoWorkerTest, WithoutANameInItsArchiveItIsNamedAfterItsClassAndTheClock) {
  // The two clock readings enclose the building of the worker, so a stamp taken while it was built
  // must lie between them, ends included. With readings of 1000 and 1400, a name ending in 1250
  // passes.
  const bigtime_t before = system_time();
  StartWorker(kdtest::DemoArchive(Member(), nullptr));
  const bigtime_t after = system_time();
  const std::string name = worker->GetName();
  const std::string prefix = std::string(Member()) + " ";
  // Has to be fatal: only a name that begins with the prefix is long enough for the substr below,
  // which would otherwise throw.
  ASSERT_EQ(prefix, name.substr(0, prefix.size()));
  const bigtime_t stamp = std::stoll(name.substr(prefix.size()));
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);
}

// This covers only what the worker wants to be offered by its node. Messages sent straight to its
// own messenger are another way in, and other tests use it for KD_STAT, KD_OPEN_WINDOW and
// KD_WINDOW_CLOSED.
TEST_P(DemoWorkerTest, TakesOnlyTempoAndFrontRequestsFromItsNode) {
  StartWorker();
  const struct {
    uint32 what;
    bool interested;
  } cases[] = {{KD_SET_TEMPO, true},      {KD_TO_FRONT, true},
               {KD_STAT, false},          {KD_OPEN_WINDOW, false},
               {KD_WINDOW_CLOSED, false}, {KD_WORKER_GONE, false},
               {B_QUIT_REQUESTED, false}, {0, false}};
  for (const auto& c : cases) {
    BMessage message(c.what);
    EXPECT_EQ(c.interested, worker->IsInterestedIn(&message)) << c.what;
  }
}

TEST_P(DemoWorkerTest, PrintsAMessageItDoesNotKnowWithItsListing) {
  // Waiting for the first report gets the start-up over before the capture begins, which takes in
  // the output of all threads of the process.
  StartDrawingWorker();
  BMessage strange(kMarker);
  strange.AddString("strangeField", "odd value");
  testing::internal::CaptureStdout();
  ASSERT_EQ(B_OK, worker->GetMessenger().SendMessage(&strange));
  // The worker prints in its own thread, so the capture may end only after it has handled the
  // strange message.
  Sync();
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string heading =
      std::string(Member()) + " [" + Name() + "]:  Unknown BMessage received, listing follows:\n";
  ASSERT_EQ(heading, printed.substr(0, heading.size()));
  // The search starts behind the heading, so the field has to appear in the listing itself.
  EXPECT_NE(std::string::npos, printed.find("strangeField", heading.size()));
  // The worker goes on drawing and reporting.
  EXPECT_EQ(1, kdtest::CountThreads(ThreadName().c_str()));
}

TEST_P(DemoWorkerTest, ATempoRequestWithoutATempoAndAFrontRequestChangeNothingElse) {
  StartDrawingWorker();
  BMessage noTempo(KD_SET_TEMPO);
  ASSERT_EQ(B_OK, worker->GetMessenger().SendMessage(&noTempo));
  ASSERT_EQ(B_OK, worker->GetMessenger().SendMessage(KD_TO_FRONT));
  // Shows that the worker got past both requests and still answers; the count then shows that its
  // drawing thread survived them.
  Sync();
  EXPECT_EQ(1, kdtest::CountThreads(ThreadName().c_str()));
}

TEST_P(DemoWorkerTest, AClosedWindowMakesTheWorkerAskItsNodeToRemoveIt) {
  StartWorker();
  // Lets the worker finish what it was sent at its start before it hears that the window has
  // closed.
  Sync();
  // What the window's destructor says once the user has closed it.
  ASSERT_EQ(B_OK, worker->GetMessenger().SendMessage(KD_WINDOW_CLOSED));
  std::optional<BMessage> removal = nodeLog.Next(KN_INTERNAL_REMOVEWORKER);
  ASSERT_TRUE(removal.has_value());
  // The request names the worker by id, which stays unique where two workers share a name.
  EXPECT_EQ(worker->GetId(), Int32Of(*removal, KN_NAME_WORKERID));
}

TEST_P(DemoWorkerTest, DestroyedInItsNodeItSaysSoAndClosesItsWindow) {
  StartDrawingWorker();
  ASSERT_EQ(1, kdtest::CountThreads(ThreadName().c_str()));
  // Deleting must wait for the window to end, which is why the thread count below is taken at
  // once, without any retry.
  KNDeleteDistributableObject(worker);
  worker = nullptr;
  // Its window, and with it the drawing thread, has gone already.
  EXPECT_EQ(0, kdtest::CountThreads(ThreadName().c_str()));
  // The farewell was sent while the worker was being destroyed and sits in the node's log, so it
  // can still be read now.
  std::optional<BMessage> gone = nodeLog.Next(KD_WORKER_GONE);
  ASSERT_TRUE(gone.has_value());
  EXPECT_STREQ(KD_PATH_TO_APPLICATION, gone->FindString(KN_NAME_TO));
  EXPECT_STREQ("/", gone->FindString(KN_NAME_FROM));
  EXPECT_STREQ(Name().c_str(), gone->FindString(KD_NAME_WORKER_NAME));
}

INSTANTIATE_TEST_SUITE_P(Members, DemoWorkerTest, ::testing::ValuesIn(kdtest::kMembers),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Puts the class name at the end of the test name, in place of an
                           // index. Test names allow only letters, digits and underscores, which a
                           // C++ class name satisfies.
                           return std::string(info.param);
                         });

TEST(DemoWorker, AHundredWorkersDestroyedOutsideANodeLeaveNoWindowOrThreadBehind) {
  const testsupport::ThreadCensus census;
  for (int round = 0; round < 100; round++) {
    // Cycles through five members, so that 100 rounds build each of them 20 times.
    const char* member = kdtest::kMembers[round % 5];
    KNDistributableObject* object =
        KNCreateDistributableObject(kdtest::DemoArchive(member, "passing"));
    ASSERT_NE(nullptr, object);
    KNWorker* passing = dynamic_cast<KNWorker*>(object);
    ASSERT_NE(nullptr, passing);
    passing->Start();
    const std::string thread = kdtest::DrawingThreadName(member);
    // No node was set, so there is no report to wait for and the thread itself is watched instead.
    // Deleting earlier could come before the window opens and would test nothing.
    ASSERT_TRUE(kdtest::Eventually([&] { return census.Count(thread.c_str()) == 1; }));
    KNDeleteDistributableObject(passing);
    EXPECT_EQ(0, census.Count(thread.c_str()));
  }
  // The check in the loop covers drawing threads by name right after each deletion; this one
  // covers threads of any name and comes once at the end.
  EXPECT_TRUE(census.WaitForAtMost(0)) << census.Count() << " threads left";
}

// The index of field `name` among the archive's fields, or -1.
int32 FieldIndex(const BMessage& archive, const char* name) {
  const char* found;
  type_code type;
  int32 count;
  // B_ANY_TYPE makes the index run over fields of every type, so the positions of two fields can
  // be compared. GetInfo fails past the last field, which ends the loop.
  for (int32 i = 0; archive.GetInfo(B_ANY_TYPE, i, &found, &type, &count) == B_OK; i++)
    if (std::strcmp(found, name) == 0) return i;
  return -1;
}

TEST(PennantWorker, BuiltFromAnArchiveItAlwaysWavesA30By30Grid) {
  BMessage archive = kdtest::DemoArchive("PennantWorker", "small flag");
  // The archive asks for 10 by 5, so a result of 30 by 30 below cannot have come from it.
  archive.ReplaceInt32(KD_NAME_COLUMNS, 10);
  archive.ReplaceInt32(KD_NAME_ROWS, 5);
  testing::internal::CaptureStdout();
  KNDistributableObject* flag = KNCreateDistributableObject(archive);
  // Both fields are present, so their values are dropped without a word; only missing fields are
  // complained about, as the next test shows.
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  ASSERT_NE(nullptr, flag);

  BMessage again;
  ASSERT_EQ(B_OK, flag->Archive(&again));
  EXPECT_EQ(30, Int32Of(again, KD_NAME_COLUMNS));
  EXPECT_EQ(30, Int32Of(again, KD_NAME_ROWS));
  // The order of the fields is checked as well as their values: name, then columns, then rows.
  EXPECT_LT(FieldIndex(again, KD_NAME_NAME), FieldIndex(again, KD_NAME_COLUMNS));
  EXPECT_LT(FieldIndex(again, KD_NAME_COLUMNS), FieldIndex(again, KD_NAME_ROWS));
  KNDeleteDistributableObject(flag);
}

TEST(PennantWorker, AnArchiveWithoutTheGridSaysSoAndStillGets30By30) {
  BMessage archive = kdtest::DemoArchive("PennantWorker", "plain flag");
  archive.RemoveName(KD_NAME_COLUMNS);
  archive.RemoveName(KD_NAME_ROWS);
  testing::internal::CaptureStdout();
  KNDistributableObject* flag = KNCreateDistributableObject(archive);
  // Each missing field has a line of its own, and neither stops the worker from being built.
  EXPECT_EQ("PennantWorker:  Error getting fwwWidth!\nPennantWorker:  Error getting fwwHeight!\n",
            testing::internal::GetCapturedStdout());
  ASSERT_NE(nullptr, flag);
  BMessage again;
  ASSERT_EQ(B_OK, flag->Archive(&again));
  EXPECT_EQ(30, Int32Of(again, KD_NAME_COLUMNS));
  EXPECT_EQ(30, Int32Of(again, KD_NAME_ROWS));
  KNDeleteDistributableObject(flag);
}

TEST(DemoWorker, InstantiatesOnlyArchivesOfItsOwnClass) {
  void* image = dlopen(kdtest::AddOnPath("StrokeWorker").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, image) << dlerror();
  // The symbol is StrokeWorker::Instantiate(BMessage*) in the old GNU C++ name mangling, where 12
  // and 8 are the lengths of "StrokeWorker" and "BMessage". Renaming the class changes both the
  // name and its number.
  auto instantiate = reinterpret_cast<BArchivable* (*)(BMessage*)>(
      dlsym(image, "Instantiate__12StrokeWorkerP8BMessage"));
  ASSERT_NE(nullptr, instantiate);
  BMessage foreign = kdtest::DemoArchive("BoxWorker", "box");
  // An archive of another class must give no object at all, even though it is a complete archive
  // of a demo worker.
  EXPECT_EQ(nullptr, instantiate(&foreign));
  BMessage own = kdtest::DemoArchive("StrokeWorker", "stroke");
  BArchivable* object = instantiate(&own);
  ASSERT_NE(nullptr, object);
  EXPECT_STREQ("stroke", dynamic_cast<KNWorker*>(object)->GetName());
  delete object;  // never started, and made without add-on references
  // Comes after the delete because the object's destructor is code inside this image; unloading it
  // first would pull that code away.
  dlclose(image);
}

}  // namespace
