// Threads: the start gate, resuming, waiting, killing, finding, naming,
// priorities, sleeping and what the table keeps.
#include <OS.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "ThreadCensus.h"
#include "Waiting.h"
#include "kernel/internal/knThreadTable.h"
#include "kernel_test_support.h"

using namespace kernel_test;

namespace {

// Longer than any test needs: a sleep or wait of this length that is not cut
// short shows up as a failure, not as a hang.
constexpr bigtime_t kLongWait = testsupport::kHangGuardMicros;

// What a test thread saw, for the test to check after the thread ended.
struct Probe {
  std::atomic<bool> ran{false};
  std::atomic<thread_id> self{0};
  std::atomic<pid_t> tid{0};
  std::atomic<int> nice{-100};
  std::atomic<status_t> status{1};
  sem_id done = create_sem(0, "probe done");
  sem_id go = create_sem(0, "probe go");
  ~Probe() {
    delete_sem(done);
    delete_sem(go);
  }
};

status_t Record(void* data) {
  auto* probe = static_cast<Probe*>(data);
  probe->ran = true;
  probe->self = find_thread(nullptr);
  probe->tid = gettid();
  probe->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  release_sem(probe->done);
  return 7;
}

// Blocks until the probe's "go" is released, then records.
status_t HoldThenRecord(void* data) {
  auto* probe = static_cast<Probe*>(data);
  probe->tid = gettid();
  acquire_sem(probe->go);
  return Record(data);
}

// Waits until a spawned thread of this name has reached its gate (blocked in
// a futex wait) or ended; true in the first case.
bool ReachesGate(const char* name) {
  pid_t task = 0;
  WaitUntil([&] { return (task = FindTask(name)) != 0; }, 5 * 1000 * 1000);
  return task != 0 && WaitUntilBlockedIn(getpid(), task, SYS_futex);
}

TEST(ThreadGate, SpawnedThreadDoesNotRunBeforeResume) {
  Probe probe;
  thread_id thread = spawn_thread(Record, "gate-probe", B_NORMAL_PRIORITY, &probe);
  ASSERT_GT(thread, 0);
  EXPECT_EQ(StateOf(thread), B_THREAD_SUSPENDED);
  EXPECT_TRUE(ReachesGate("gate-probe"));
  EXPECT_FALSE(probe.ran);

  ASSERT_EQ(resume_thread(thread), B_OK);
  ASSERT_EQ(AcquireWithin(probe.done), B_OK);
  EXPECT_TRUE(probe.ran);
  EXPECT_EQ(probe.self, thread);
}

TEST(ThreadGate, KillBeforeResumeEndsItWithoutRunning) {
  Probe probe;
  thread_id thread = spawn_thread(Record, "kill-at-gate", B_NORMAL_PRIORITY, &probe);
  ASSERT_GT(thread, 0);
  ASSERT_TRUE(ReachesGate("kill-at-gate"));
  ASSERT_EQ(kill_thread(thread), B_OK);
  // The killed thread is not started again by a resume or a wait.
  EXPECT_EQ(resume_thread(thread), B_BAD_THREAD_ID);
  status_t exitValue = 0;
  status_t waited = wait_for_thread(thread, &exitValue);
  if (waited == B_OK)
    EXPECT_EQ(exitValue, B_INTERRUPTED);
  else
    EXPECT_EQ(waited, B_BAD_THREAD_ID);
  EXPECT_TRUE(WaitUntil([&] { return StateOf(thread) == thread_state(0); }));
  EXPECT_FALSE(probe.ran);
  EXPECT_TRUE(WaitUntil([] { return FindTask("kill-at-gate") == 0; }));
}

TEST(ThreadWait, WaitStartsANeverResumedThreadAndGivesItsResult) {
  Probe probe;
  thread_id thread = spawn_thread(Record, "wait-starts", B_NORMAL_PRIORITY, &probe);
  status_t exitValue = 0;
  ASSERT_EQ(wait_for_thread(thread, &exitValue), B_OK);
  EXPECT_EQ(exitValue, 7);
  EXPECT_TRUE(probe.ran);
  // Joined: the id is gone for good.
  EXPECT_EQ(wait_for_thread(thread, &exitValue), B_BAD_THREAD_ID);
  EXPECT_EQ(resume_thread(thread), B_BAD_THREAD_ID);
  EXPECT_EQ(get_thread_info(thread, nullptr), B_BAD_VALUE);
  thread_info info;
  EXPECT_EQ(get_thread_info(thread, &info), B_BAD_THREAD_ID);
}

// exit_thread from deep inside unwinds the stack on its way out.
struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { *flag = true; }
};

std::atomic<bool> gUnwound{false};

void LeaveFromDeepInside(status_t status) {
  Unwound guard{&gUnwound};
  exit_thread(status);
}

status_t ExitsEarly(void*) {
  LeaveFromDeepInside(13);
  return 99;
}

TEST(ThreadWait, ExitThreadGivesItsStatusAndRunsDestructors) {
  gUnwound = false;
  thread_id thread = spawn_thread(ExitsEarly, "exits-early", B_NORMAL_PRIORITY, nullptr);
  status_t exitValue = 0;
  ASSERT_EQ(wait_for_thread(thread, &exitValue), B_OK);
  EXPECT_EQ(exitValue, 13);
  EXPECT_TRUE(gUnwound);
}

TEST(ThreadWait, ResumedThreadIsWaitedForByEveryWaiter) {
  Probe probe;
  thread_id thread = spawn_thread(HoldThenRecord, "many-waiters", B_NORMAL_PRIORITY, &probe);
  ASSERT_EQ(resume_thread(thread), B_OK);
  EXPECT_EQ(resume_thread(thread), B_BAD_THREAD_STATE);

  constexpr int kWaiters = 3;
  std::atomic<thread_id> waiterIds[kWaiters];
  status_t results[kWaiters];
  status_t values[kWaiters];
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiterIds[i] = 0;
    waiters.emplace_back([&, i] {
      waiterIds[i] = find_thread(nullptr);
      results[i] = wait_for_thread(thread, &values[i]);
    });
  }
  // Every waiter is blocked in its wait before the thread may end.
  for (int i = 0; i < kWaiters; i++)
    ASSERT_TRUE(
        WaitUntil([&] { return waiterIds[i] > 0 && StateOf(waiterIds[i]) == B_THREAD_WAITING; }));
  release_sem(probe.go);
  for (auto& waiter : waiters) waiter.join();
  for (int i = 0; i < kWaiters; i++) {
    EXPECT_EQ(results[i], B_OK);
    EXPECT_EQ(values[i], 7);
  }
  EXPECT_EQ(wait_for_thread(thread, nullptr), B_BAD_THREAD_ID);
}

TEST(ThreadWait, WaitingForOneselfIsRefused) {
  EXPECT_EQ(wait_for_thread(find_thread(nullptr), nullptr), B_DONT_DO_THAT);
}

TEST(ThreadFind, OwnIdsNamesAndAdoptedThreads) {
  const thread_id mainId = find_thread(nullptr);
  EXPECT_GT(mainId, 0);
  EXPECT_EQ(find_thread(nullptr), mainId);

  Probe probe;
  thread_id thread = spawn_thread(HoldThenRecord, "findable", B_NORMAL_PRIORITY, &probe);
  ASSERT_GT(thread, 0);
  EXPECT_NE(thread, mainId);
  EXPECT_EQ(find_thread("findable"), thread);
  EXPECT_EQ(find_thread("no such thread"), B_NAME_NOT_FOUND);
  ASSERT_EQ(resume_thread(thread), B_OK);
  release_sem(probe.go);
  ASSERT_EQ(AcquireWithin(probe.done), B_OK);
  EXPECT_EQ(probe.self, thread);
  // Nobody waits for it: it is gone once it has ended.
  EXPECT_TRUE(WaitUntil([&] { return find_thread("findable") == B_NAME_NOT_FOUND; }));
  EXPECT_EQ(StateOf(thread), thread_state(0));

  // A thread the kits did not make gets its own id on first use, and loses
  // it when it ends.
  thread_id foreign = 0;
  std::thread other([&] { foreign = find_thread(nullptr); });
  other.join();
  EXPECT_GT(foreign, 0);
  EXPECT_NE(foreign, mainId);
  EXPECT_NE(foreign, thread);
  thread_info info;
  EXPECT_EQ(get_thread_info(foreign, &info), B_BAD_THREAD_ID);
}

TEST(ThreadInfo, NameTeamStateAndRenaming) {
  Probe probe;
  const char* longName = "a thread name longer than thirty-one characters";
  thread_id thread = spawn_thread(HoldThenRecord, longName, 5, &probe);
  thread_info info;
  ASSERT_EQ(get_thread_info(thread, &info), B_OK);
  EXPECT_EQ(info.thread, thread);
  EXPECT_EQ(info.team, getpid());
  EXPECT_EQ(std::string(info.name), std::string(longName).substr(0, B_OS_NAME_LENGTH - 1));
  EXPECT_EQ(info.priority, 5);
  EXPECT_EQ(info.state, B_THREAD_SUSPENDED);

  ASSERT_EQ(resume_thread(thread), B_OK);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(thread) == B_THREAD_WAITING; }));
  ASSERT_EQ(rename_thread(thread, "renamed-thread-with-long-name"), B_OK);
  ASSERT_EQ(get_thread_info(thread, &info), B_OK);
  EXPECT_STREQ(info.name, "renamed-thread-with-long-name");
  EXPECT_EQ(find_thread("renamed-thread-with-long-name"), thread);
  // The system sees the first 15 characters.
  EXPECT_EQ(ReadFile("/proc/self/task/" + std::to_string(probe.tid) + "/comm"),
            "renamed-thread-\n");
  EXPECT_EQ(rename_thread(thread, nullptr), B_BAD_VALUE);

  release_sem(probe.go);
  ASSERT_EQ(AcquireWithin(probe.done), B_OK);
  WaitUntil([&] { return StateOf(thread) == thread_state(0); });
  EXPECT_EQ(rename_thread(thread, "late"), B_BAD_THREAD_ID);
}

TEST(ThreadPriority, LowerPrioritiesMeanHigherNiceValues) {
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  struct Case {
    int32 priority;
    int nice;
  } cases[] = {{B_NORMAL_PRIORITY, 0}, {B_LOW_PRIORITY, 10}, {1, 18}, {B_IDLE_PRIORITY, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    Probe probe;
    thread_id thread = spawn_thread(Record, "priority", c.priority, &probe);
    ASSERT_EQ(wait_for_thread(thread, nullptr), B_OK);
    // Raising the nice value is always allowed; lowering it below the
    // process's may not be.
    if (c.nice >= base)
      EXPECT_EQ(probe.nice, c.nice);
    else
      EXPECT_GE(probe.nice, c.nice);
  }
}

TEST(ThreadPriority, SettingAPriorityIsRecordedAndApplied) {
  Probe probe;
  thread_id thread = spawn_thread(HoldThenRecord, "reprioritised", B_NORMAL_PRIORITY, &probe);
  // Before the thread starts, and while it runs.
  ASSERT_EQ(set_thread_priority(thread, B_LOW_PRIORITY), B_OK);
  ASSERT_EQ(resume_thread(thread), B_OK);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(thread) == B_THREAD_WAITING; }));
  EXPECT_GE(getpriority(PRIO_PROCESS, static_cast<id_t>(probe.tid.load())), 10);
  ASSERT_EQ(set_thread_priority(thread, 1), B_OK);
  EXPECT_GE(getpriority(PRIO_PROCESS, static_cast<id_t>(probe.tid.load())), 18);
  // A priority the process may not take is still accepted and recorded.
  ASSERT_EQ(set_thread_priority(thread, B_REAL_TIME_PRIORITY), B_OK);
  thread_info info;
  ASSERT_EQ(get_thread_info(thread, &info), B_OK);
  EXPECT_EQ(info.priority, B_REAL_TIME_PRIORITY);
  release_sem(probe.go);
  EXPECT_TRUE(Ended(thread));
  EXPECT_EQ(set_thread_priority(thread, 10), B_BAD_THREAD_ID);
}

// --- Sleeping ----------------------------------------------------------------

status_t SnoozeLong(void* data) {
  auto* probe = static_cast<Probe*>(data);
  acquire_sem(probe->go);
  probe->status = snooze(kLongWait);
  return B_OK;
}

TEST(ThreadSnooze, SuspendAndResumeEndASleepEarly) {
  Probe probe;
  thread_id thread = spawn_thread(SnoozeLong, "sleeper", B_NORMAL_PRIORITY, &probe);
  ASSERT_EQ(resume_thread(thread), B_OK);
  release_sem(probe.go);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(thread) == B_THREAD_ASLEEP; }));
  ASSERT_EQ(suspend_thread(thread), B_OK);
  EXPECT_EQ(StateOf(thread), B_THREAD_SUSPENDED);
  ASSERT_EQ(resume_thread(thread), B_OK);
  ASSERT_TRUE(Ended(thread));
  EXPECT_EQ(probe.status, B_INTERRUPTED);
}

TEST(ThreadSnooze, AResumeBeforeTheSleepCutsTheNextSleepShort) {
  Probe probe;
  thread_id thread = spawn_thread(SnoozeLong, "early-wake", B_NORMAL_PRIORITY, &probe);
  ASSERT_EQ(resume_thread(thread), B_OK);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(thread) == B_THREAD_WAITING; }));
  ASSERT_EQ(suspend_thread(thread), B_OK);
  ASSERT_EQ(resume_thread(thread), B_OK);
  release_sem(probe.go);
  ASSERT_TRUE(Ended(thread));
  EXPECT_EQ(probe.status, B_INTERRUPTED);
}

TEST(ThreadSnooze, AnUndisturbedSleepLastsItsTime) {
  const bigtime_t start = system_time();
  EXPECT_EQ(snooze(2000), B_OK);
  EXPECT_GE(system_time() - start, 2000);
  const bigtime_t until = system_time() + 2000;
  EXPECT_EQ(snooze_until(until, B_SYSTEM_TIMEBASE), B_OK);
  EXPECT_GE(system_time(), until);
  EXPECT_EQ(snooze_until(until, B_SYSTEM_TIMEBASE + 1), B_BAD_VALUE);
}

TEST(Clocks, SystemTimeIsTheMonotonicClockInMicroseconds) {
  timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  const bigtime_t now = system_time();
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(now, before.tv_sec * 1000000LL + before.tv_nsec / 1000);
  EXPECT_LE(now, after.tv_sec * 1000000LL + after.tv_nsec / 1000);

  const time_t wallBefore = time(nullptr);
  const uint32 wall = real_time_clock();
  const time_t wallAfter = time(nullptr);
  EXPECT_GE(wall, static_cast<uint32>(wallBefore));
  EXPECT_LE(wall, static_cast<uint32>(wallAfter));
}

// --- Killing a running thread -----------------------------------------------

status_t Nothing(void*) { return B_OK; }

struct KillCase {
  const char* name;
  thread_state blockedState;
  status_t (*wait)(Probe&);
};

const KillCase kKillCases[] = {
    {"snooze", B_THREAD_ASLEEP, [](Probe&) { return snooze(kLongWait); }},
    {"acquire_sem", B_THREAD_WAITING,
     [](Probe& p) { return acquire_sem_etc(p.go, 1, B_RELATIVE_TIMEOUT, kLongWait); }},
    {"send_data", B_THREAD_WAITING,
     [](Probe&) {
       // To a thread that never reads: the second block has to wait.
       thread_id target = spawn_thread(Nothing, "never-reads", B_NORMAL_PRIORITY, nullptr);
       send_data(target, 1, nullptr, 0);
       status_t sent = send_data(target, 2, nullptr, 0);
       kill_thread(target);
       return sent;
     }},
    {"receive_data", B_THREAD_RECEIVING,
     [](Probe&) {
       thread_id sender;
       return static_cast<status_t>(receive_data(&sender, nullptr, 0));
     }},
};

class ThreadKill : public ::testing::TestWithParam<KillCase> {};

struct KillRun {
  Probe probe;
  const KillCase* kase = nullptr;
  std::atomic<status_t> second{1};
};

status_t BlockInCase(void* data) {
  auto* run = static_cast<KillRun*>(data);
  run->probe.status = run->kase->wait(run->probe);
  // Every later wait is cut short as well, so the thread winds down.
  run->second = snooze(kLongWait);
  return B_OK;
}

TEST_P(ThreadKill, ARunningThreadsWaitIsInterrupted) {
  KillRun run;
  run.kase = &GetParam();
  thread_id thread = spawn_thread(BlockInCase, "killed-while-waiting", B_NORMAL_PRIORITY, &run);
  ASSERT_EQ(resume_thread(thread), B_OK);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(thread) == GetParam().blockedState; }));
  ASSERT_EQ(kill_thread(thread), B_OK);
  ASSERT_TRUE(Ended(thread));
  EXPECT_EQ(run.probe.status, B_INTERRUPTED);
  EXPECT_EQ(run.second, B_INTERRUPTED);
}

INSTANTIATE_TEST_SUITE_P(EachWait, ThreadKill, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return std::string(info.param.name);
                         });

status_t AcquireWhenKilled(void* data) {
  auto* probe = static_cast<Probe*>(data);
  acquire_sem_etc(probe->go, 1, B_RELATIVE_TIMEOUT, kLongWait);  // cut short by the kill
  // A call that need not wait still works for a killed thread.
  probe->status = acquire_sem_etc(probe->done, 1, B_RELATIVE_TIMEOUT, 0);
  return B_OK;
}

TEST(ThreadKillRunning, CallsThatNeedNotWaitStillSucceed) {
  Probe probe;
  release_sem(probe.done);
  thread_id thread = spawn_thread(AcquireWhenKilled, "killed-acquirer", B_NORMAL_PRIORITY, &probe);
  ASSERT_EQ(resume_thread(thread), B_OK);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(thread) == B_THREAD_WAITING; }));
  // Wait for the thread from another thread, so its end cannot be missed.
  status_t exitValue = 1;
  std::atomic<thread_id> waiterId{0};
  std::thread waiter([&] {
    waiterId = find_thread(nullptr);
    wait_for_thread(thread, &exitValue);
  });
  ASSERT_TRUE(WaitUntil([&] { return waiterId > 0 && StateOf(waiterId) == B_THREAD_WAITING; }));
  ASSERT_EQ(kill_thread(thread), B_OK);
  waiter.join();
  EXPECT_EQ(exitValue, B_OK);
  EXPECT_EQ(probe.status, B_OK);
}

// --- The table --------------------------------------------------------------

TEST(ThreadTable, FinishedThreadsLeaveNoEntriesAndIdsAreNeverReused) {
  // The test's own thread is in the table from its first kits call on, and
  // the runtime's threads are in the system's count from the first thread.
  find_thread(nullptr);
  testsupport::StartRuntimeThreads();
  const int entriesBefore = CountTableThreads();
  const size_t storedBefore = knCountThreadEntries();
  const size_t tasksBefore = Tasks().size();
  // Many threads: one that was neither joined nor detached would keep its
  // stack mapped, and under ThreadSanitizer (about 7 maps a thread) these
  // would use up the process's memory maps. Made by several spawners at once,
  // since each spawn and end waits for the scheduler far more than it works.
  constexpr int kSpawners = 8;
  constexpr int kJoinedEach = 2500;   // waited for
  constexpr int kUnwaitedEach = 250;  // detached when they end
  std::vector<std::vector<thread_id>> made(kSpawners);
  std::vector<std::thread> spawners;
  for (int s = 0; s < kSpawners; s++) {
    spawners.emplace_back([&ids = made[s]] {
      for (int i = 0; i < kJoinedEach + kUnwaitedEach; i++) {
        const bool joined = i < kJoinedEach;
        const thread_id thread =
            spawn_thread(Nothing, joined ? "joined" : "unwaited", B_NORMAL_PRIORITY, nullptr);
        // A thread made later has a higher id.
        ASSERT_GT(thread, ids.empty() ? 0 : ids.back());
        ids.push_back(thread);
        if (joined)
          ASSERT_EQ(wait_for_thread(thread, nullptr), B_OK);
        else
          ASSERT_EQ(resume_thread(thread), B_OK);
      }
    });
  }
  for (std::thread& spawner : spawners) spawner.join();
  std::set<thread_id> distinct;
  for (const std::vector<thread_id>& ids : made) distinct.insert(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), size_t(kSpawners) * (kJoinedEach + kUnwaitedEach))
      << "an id was handed out twice";
  // (A thread of an earlier test may still have been ending at the start.)
  EXPECT_TRUE(WaitUntil([&] { return CountTableThreads() <= entriesBefore; }))
      << CountTableThreads() << " entries, " << entriesBefore << " before";
  EXPECT_TRUE(WaitUntil([&] { return Tasks().size() <= tasksBefore; }))
      << Tasks().size() << " threads, " << tasksBefore << " before";
  EXPECT_TRUE(WaitUntil([&] { return knCountThreadEntries() <= storedBefore; }))
      << knCountThreadEntries() << " stored, " << storedBefore << " before";
}

TEST(ThreadTable, BadCallsAreRefused) {
  EXPECT_EQ(spawn_thread(nullptr, "no function", B_NORMAL_PRIORITY, nullptr), B_BAD_VALUE);
  for (thread_id bad : {0, -1, INT32_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(resume_thread(bad), B_BAD_THREAD_ID);
    EXPECT_EQ(suspend_thread(bad), B_BAD_THREAD_ID);
    EXPECT_EQ(kill_thread(bad), B_BAD_THREAD_ID);
    EXPECT_EQ(wait_for_thread(bad, nullptr), B_BAD_THREAD_ID);
    EXPECT_EQ(set_thread_priority(bad, 10), B_BAD_THREAD_ID);
    EXPECT_FALSE(has_data(bad));
    EXPECT_EQ(send_data(bad, 1, "x", 1), B_BAD_THREAD_ID);
  }
  int32 cookie = 0;
  thread_info info;
  EXPECT_EQ(get_next_thread_info(getpid() + 100000, &cookie, &info), B_BAD_VALUE);
}

}  // namespace
