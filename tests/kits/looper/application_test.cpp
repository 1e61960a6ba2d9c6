// The application object: its loop in the calling thread, quitting it from
// elsewhere, one per process.
#include <Application.h>
#include <Message.h>
#include <OS.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LooperTestSupport.h"

using looper_test::Latch;

namespace {

enum : uint32 {
  kPing = B_MAKE_TYPE_CODE('p', 'i', 'n', 'g'),
  kStep = B_MAKE_TYPE_CODE('s', 't', 'e', 'p')
};

class TestApp : public BApplication {
 public:
  TestApp() : BApplication("application/x-vnd.Kelpnet-LooperTest") {}

  void ReadyToRun() override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("ready");
    readyIn = find_thread(nullptr);
  }
  void MessageReceived(BMessage* message) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(message->what == kPing ? "ping" : "other");
      handledIn.push_back(find_thread(nullptr));
    }
    // Counted down after the event is recorded and the mutex released, so a thread woken by
    // `pinged` finds "ping" already in `events`.
    if (message->what == kPing) pinged.CountDown();
  }

  std::mutex mutex;
  std::vector<std::string> events;   // guarded by mutex
  std::vector<thread_id> handledIn;  // guarded by mutex
  thread_id readyIn = -1;
  Latch pinged;
};

}  // namespace

TEST(Application, RunLoopsInTheCallingThreadUntilQuitFromAnotherThread) {
  ASSERT_EQ(nullptr, be_app);
  auto app = std::make_unique<TestApp>();
  ASSERT_EQ(B_OK, app->InitCheck());
  EXPECT_EQ(app.get(), be_app);
  EXPECT_STREQ("application/x-vnd.Kelpnet-LooperTest", app->Signature());
  EXPECT_TRUE(be_app_messenger.IsValid());
  // Queued before Run: handled after ReadyToRun.
  ASSERT_EQ(B_OK, app->PostMessage(kPing));

  std::atomic<bool> quitterLocked{false}, relockedAfterQuit{true};
  std::thread quitter([&] {
    // Waiting for the ping proves that Run is dispatching and that the queued message was handled
    // before Quit could drop it.
    if (!app->pinged.Wait()) return;
    quitterLocked = app->Lock();
    if (!quitterLocked) return;
    app->Quit();  // returns at once; Run then returns
    relockedAfterQuit = app->Lock();
  });
  const thread_id runThread = app->Run();
  quitter.join();

  // Run has returned and the quitter has been joined, so the fields of `app` are read below
  // without taking the mutex.
  EXPECT_TRUE(quitterLocked.load());
  EXPECT_FALSE(relockedAfterQuit.load());
  EXPECT_EQ(find_thread(nullptr), runThread);
  EXPECT_EQ(runThread, app->Thread());
  EXPECT_EQ(runThread, app->readyIn);
  EXPECT_EQ((std::vector<std::string>{"ready", "ping"}), app->events);
  EXPECT_EQ((std::vector<thread_id>{runThread}), app->handledIn);
  // Nobody handles messages any more: senders are told so.
  EXPECT_EQ(B_BAD_PORT_ID, app->PostMessage(kPing));
  EXPECT_EQ(B_BAD_PORT_ID, be_app_messenger.SendMessage(kPing));
  EXPECT_EQ(B_ALREADY_RUNNING, app->Run());

  app.reset();
  EXPECT_EQ(nullptr, be_app);
  EXPECT_FALSE(be_app_messenger.IsValid());
}

TEST(Application, QuitRequestedThroughItsMessengerEndsRun) {
  TestApp app;
  std::thread sender([&] {
    for (int i = 0; i < 20; ++i) be_app_messenger.SendMessage(kStep);
    be_app_messenger.SendMessage(B_QUIT_REQUESTED);
  });
  app.Run();
  sender.join();
  // One thread sends the steps and then the quit request, so the steps are handled first. The
  // request itself never reaches MessageReceived: 1 + 20 = 21 events, not 22.
  EXPECT_EQ(21u, app.events.size());  // "ready" and the 20 steps
}

TEST(Application, OnlyOnePerProcess) {
  TestApp first;
  status_t error = B_OK;
  {
    // Lives in an inner scope so that its destructor runs while `first` exists; the check after
    // the scope shows that destroying a refused application leaves be_app alone.
    BApplication second("application/x-vnd.Kelpnet-Second", &error);
    EXPECT_EQ(B_NOT_ALLOWED, error);
    EXPECT_EQ(B_NOT_ALLOWED, second.InitCheck());
    EXPECT_EQ(&first, be_app);
    EXPECT_EQ(B_NOT_ALLOWED, second.Run());
  }
  EXPECT_EQ(&first, be_app);
  // `first` still exists here, yet the expected error is B_BAD_VALUE and not B_NOT_ALLOWED: a null
  // signature has to be reported ahead of the one-per-process rule.
  BApplication unnamed(nullptr, &error);
  EXPECT_EQ(B_BAD_VALUE, error);
}

TEST(Application, AQuitBeforeRunMakesRunReturnAtOnce) {
  TestApp app;
  app.Quit();
  app.Run();
  // Not even "ready" is recorded: a loop that was quit beforehand must skip ReadyToRun too.
  EXPECT_TRUE(app.events.empty());
}
