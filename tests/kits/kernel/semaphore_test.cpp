// Semaphores: counting, tries and timeouts, wake-ups and deletion.
#include <OS.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel_test_support.h"

using namespace kernel_test;

namespace {

// A semaphore that is deleted when the test ends, unless it was already.
class Sem {
 public:
  // A failed create_sem leaves its negative error code in fId, so a test that relies on the
  // semaphore can check for an id above 0.
  explicit Sem(int32 count) : fId(create_sem(count, "test sem")) {}
  ~Sem() { delete_sem(fId); }
  operator sem_id() const { return fId; }
  int32 Count() const {
    // Stays INT32_MIN if the query fails, which matches none of the counts expected here, not even
    // the negative ones seen while threads wait.
    int32 count = INT32_MIN;
    get_sem_count(fId, &count);
    return count;
  }

 private:
  sem_id fId;
};

TEST(Semaphore, ReleasesAreCounted) {
  Sem sem(2);
  ASSERT_GT(sem_id(sem), 0);
  EXPECT_EQ(sem.Count(), 2);
  // A relative timeout of 0 makes this a try that never blocks: two succeed on a count of 2, the
  // third is turned away.
  EXPECT_EQ(acquire_sem_etc(sem, 1, B_RELATIVE_TIMEOUT, 0), B_OK);
  EXPECT_EQ(acquire_sem_etc(sem, 1, B_RELATIVE_TIMEOUT, 0), B_OK);
  EXPECT_EQ(acquire_sem_etc(sem, 1, B_RELATIVE_TIMEOUT, 0), B_WOULD_BLOCK);
  EXPECT_EQ(sem.Count(), 0);

  ASSERT_EQ(release_sem_etc(sem, 3, 0), B_OK);
  // An acquire takes all it asks for or nothing: asking for 4 of 3 fails and leaves the count at
  // 3.
  EXPECT_EQ(acquire_sem_etc(sem, 4, B_RELATIVE_TIMEOUT, 0), B_WOULD_BLOCK);
  EXPECT_EQ(sem.Count(), 3);
  EXPECT_EQ(acquire_sem_etc(sem, 3, B_RELATIVE_TIMEOUT, 0), B_OK);
  EXPECT_EQ(sem.Count(), 0);
}

TEST(Semaphore, ManyReleasersAndOneAcquirerBalance) {
  Sem sem(0);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> releasers;
  for (int i = 0; i < kThreads; i++)
    releasers.emplace_back([&] {
      for (int j = 0; j < kEach; j++) release_sem(sem);
    });
  // Takes 4 * 2000 = 8000 units while the releasers are still running, so a lost release shows up
  // as a failed acquire and a surplus one as a count above 0.
  for (int i = 0; i < kThreads * kEach; i++) ASSERT_EQ(AcquireWithin(sem), B_OK);
  for (auto& releaser : releasers) releaser.join();
  EXPECT_EQ(sem.Count(), 0);
}

struct TimeoutCase {
  const char* name;
  uint32 flags;
  // A function, because the table is built before the tests run and a stored absolute deadline
  // would be stale by then.
  bigtime_t (*timeout)();  // from system_time() at the call
  status_t expected;
  bigtime_t atLeast;  // µs the call must have waited
};

const TimeoutCase kTimeoutCases[] = {
    {"relative_zero_tries", B_RELATIVE_TIMEOUT, [] { return bigtime_t(0); }, B_WOULD_BLOCK, 0},
    {"relative_runs_out", B_RELATIVE_TIMEOUT, [] { return bigtime_t(20000); }, B_TIMED_OUT, 20000},
    {"absolute_runs_out", B_ABSOLUTE_TIMEOUT, [] { return system_time() + 20000; }, B_TIMED_OUT,
     20000},
    {"absolute_in_the_past", B_ABSOLUTE_TIMEOUT, [] { return system_time() - 1000; }, B_TIMED_OUT,
     0},
};

class SemaphoreTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(SemaphoreTimeout, AnEmptySemaphoreGivesUp) {
  Sem sem(0);
  // Read before timeout() computes an absolute deadline, so that deadline is no earlier than start
  // + 20000 and the check on atLeast holds.
  const bigtime_t start = system_time();
  EXPECT_EQ(acquire_sem_etc(sem, 1, GetParam().flags, GetParam().timeout()), GetParam().expected);
  EXPECT_GE(system_time() - start, GetParam().atLeast);
  // With a count there, the same call succeeds.
  release_sem(sem);
  EXPECT_EQ(acquire_sem_etc(sem, 1, GetParam().flags, GetParam().timeout()), B_OK);
}

INSTANTIATE_TEST_SUITE_P(EachKind, SemaphoreTimeout, ::testing::ValuesIn(kTimeoutCases),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                           return std::string(info.param.name);
                         });

// Runs `acquire` in a kits thread; the result arrives in `result`.
struct BlockedAcquirer {
  // The thread gets a pointer to this object and starts at once, so the object must stay in place
  // until Finish() has returned.
  explicit BlockedAcquirer(sem_id sem, int32 count = 1) : sem(sem), count(count) {
    thread = spawn_thread(
        [](void* data) -> status_t {
          auto* self = static_cast<BlockedAcquirer*>(data);
          // Bounded, so a wake-up that never comes fails the test.
          self->result =
              acquire_sem_etc(self->sem, self->count, B_RELATIVE_TIMEOUT, 60 * 1000 * 1000);
          return B_OK;
        },
        "acquirer", B_NORMAL_PRIORITY, this);
    resume_thread(thread);
  }
  bool IsBlocked() const { return StateOf(thread) == B_THREAD_WAITING; }
  status_t Finish() {
    Ended(thread);
    return result;
  }

  sem_id sem;
  int32 count;
  thread_id thread;
  // Starts at 1, which no test expects, so a result that was never stored cannot pass for B_OK or
  // an error code.
  std::atomic<status_t> result{1};
};

TEST(Semaphore, AReleaseWakesABlockedAcquirer) {
  Sem sem(0);
  BlockedAcquirer acquirer(sem, 2);
  ASSERT_TRUE(WaitUntil([&] { return acquirer.IsBlocked(); }));
  // A negative count is what waiters still lack: a request for 2 on an empty semaphore gives -2,
  // and one release makes it -1, not yet enough to wake the thread.
  EXPECT_EQ(sem.Count(), -2);
  release_sem(sem);
  EXPECT_EQ(sem.Count(), -1);
  EXPECT_TRUE(acquirer.IsBlocked());
  release_sem(sem);
  EXPECT_EQ(acquirer.Finish(), B_OK);
  EXPECT_EQ(sem.Count(), 0);
}

TEST(Semaphore, DeletionWakesEveryWaiterWithBadSemId) {
  // A plain id rather than a Sem, since the test deletes it itself and then keeps using the stale
  // id.
  sem_id sem = create_sem(0, "doomed");
  BlockedAcquirer first(sem), second(sem);
  // Without this, a late thread could get B_BAD_SEM_ID without ever having waited, and the wake-up
  // would go untested.
  ASSERT_TRUE(WaitUntil([&] { return first.IsBlocked() && second.IsBlocked(); }));
  ASSERT_EQ(delete_sem(sem), B_OK);
  // Woken by the deletion, long before their own time-out.
  EXPECT_TRUE(WaitUntil([&] { return !first.IsBlocked() && !second.IsBlocked(); }));
  EXPECT_EQ(first.Finish(), B_BAD_SEM_ID);
  EXPECT_EQ(second.Finish(), B_BAD_SEM_ID);
  EXPECT_EQ(acquire_sem(sem), B_BAD_SEM_ID);
  EXPECT_EQ(release_sem(sem), B_BAD_SEM_ID);
  EXPECT_EQ(delete_sem(sem), B_BAD_SEM_ID);
  int32 count;
  EXPECT_EQ(get_sem_count(sem, &count), B_BAD_SEM_ID);
  // Ids are not handed out again.
  Sem next(0);
  EXPECT_GT(sem_id(next), sem);
}

TEST(Semaphore, BadArgumentsAreRefused) {
  EXPECT_EQ(create_sem(-1, "negative"), B_BAD_VALUE);
  Sem sem(1);
  EXPECT_EQ(acquire_sem_etc(sem, 0, 0, 0), B_BAD_VALUE);
  EXPECT_EQ(release_sem_etc(sem, -1, 0), B_BAD_VALUE);
  EXPECT_EQ(get_sem_count(sem, nullptr), B_BAD_VALUE);
  // 1 + (INT32_MAX - 1) fills the count exactly; one more release would overflow, so it is refused
  // and the count stays.
  ASSERT_EQ(release_sem_etc(sem, INT32_MAX - 1, 0), B_OK);
  EXPECT_EQ(release_sem(sem), B_BAD_VALUE);
  EXPECT_EQ(sem.Count(), INT32_MAX);
  for (sem_id bad : {0, -1, INT32_MAX}) {
    EXPECT_EQ(acquire_sem(bad), B_BAD_SEM_ID);
    EXPECT_EQ(release_sem(bad), B_BAD_SEM_ID);
  }
}

}  // namespace
