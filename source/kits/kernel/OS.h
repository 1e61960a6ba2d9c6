// Kernel services: threads, semaphores, thread data, time and sleeping.
// Every call may be made from any thread. Ids are positive int32 values;
// a negative id or status is an error code from SupportDefs.h.
#ifndef _OS_H
#define _OS_H

#include <SupportDefs.h>

typedef int32 thread_id;
typedef int32 sem_id;
typedef int32 team_id;

typedef status_t (*thread_func)(void* data);

// Thread priorities. They map best-effort to nice values; a priority the
// process may not take is ignored.
enum {
  B_IDLE_PRIORITY = 0,
  B_LOWEST_ACTIVE_PRIORITY = 1,
  B_LOW_PRIORITY = 5,
  B_NORMAL_PRIORITY = 10,
  B_DISPLAY_PRIORITY = 15,
  B_URGENT_DISPLAY_PRIORITY = 20,
  B_REAL_TIME_DISPLAY_PRIORITY = 100,
  B_URGENT_PRIORITY = 110,
  B_REAL_TIME_PRIORITY = 120,
};

// Flags of the *_etc calls.
enum {
  B_CAN_INTERRUPT = 0x01,
  B_DO_NOT_RESCHEDULE = 0x02,
  B_TIMEOUT = 0x08,  // timeout is relative
  B_RELATIVE_TIMEOUT = 0x08,
  B_ABSOLUTE_TIMEOUT = 0x10,  // timeout is a system_time() value
};

#define B_OS_NAME_LENGTH 32

typedef enum {
  B_THREAD_RUNNING = 1,
  B_THREAD_READY,
  B_THREAD_RECEIVING,
  B_THREAD_ASLEEP,
  B_THREAD_SUSPENDED,
  B_THREAD_WAITING,
} thread_state;

typedef struct {
  thread_id thread;
  team_id team;
  char name[B_OS_NAME_LENGTH];
  thread_state state;
  int32 priority;
} thread_info;

// --- Threads ---------------------------------------------------------------
//
// Every thread a kits call sees gets an id: threads made by spawn_thread, and
// any other thread (main, a thread of a foreign library) on its first kits
// call. Ids are never reused within a process. The table entry of a thread
// is freed when it has ended and every wait_for_thread on it has returned; a
// thread that ends while nobody waits for it is gone at once, so its id then
// gives B_BAD_THREAD_ID everywhere.

// Creates a thread that waits, suspended, until resume_thread. Returns its id
// or a negative error. `name` is copied (truncated to B_OS_NAME_LENGTH - 1;
// the system sees its first 15 characters).
thread_id spawn_thread(thread_func func, const char* name, int32 priority, void* data);

// Starts a thread made by spawn_thread (or a process made by load_image), or
// wakes one marked by suspend_thread: its current or next snooze ends early.
// B_BAD_THREAD_STATE for a thread that is running and not suspended.
status_t resume_thread(thread_id thread);

// Marks a thread suspended: its current or next snooze is cut short by the
// next resume_thread. (A running thread is not stopped mid-instruction.)
status_t suspend_thread(thread_id thread);

// Ends a thread. A thread that was never resumed exits without running its
// function. A running thread cannot be stopped from outside; it is marked
// killed instead: from then on each of its calls that would have to wait
// (snooze, acquire_sem, send_data, receive_data) returns B_INTERRUPTED at
// once, and its function is expected to return. For a process made by
// load_image the process is killed (SIGKILL).
status_t kill_thread(thread_id thread);

// Waits for the thread (or load_image process) to end and gives its exit
// value: the function's result, exit_thread's status, B_INTERRUPTED for a
// thread killed before it ran, or a process's exit status (128 + the signal
// number when a signal ended it). A never-resumed thread is started first.
// B_BAD_THREAD_ID when the thread has already ended unwatched (see above);
// B_DONT_DO_THAT for the calling thread itself.
status_t wait_for_thread(thread_id thread, status_t* exitValue);

// Ends the calling thread with `status` as its exit value. The stack is
// unwound (destructors run), so it must not be called below a noexcept frame.
void exit_thread(status_t status);

// find_thread(NULL) is the caller's own id (every thread gets one on first
// use); find_thread(name) looks up a living thread of this process by name.
thread_id find_thread(const char* name);

status_t rename_thread(thread_id thread, const char* newName);
// 10 (B_NORMAL_PRIORITY) is nice 0; each step below 10 is two nice steps
// more, each step above it one nice step less (bounded to 19 and -20). A nice
// value the process may not take is ignored; the priority is still recorded.
status_t set_thread_priority(thread_id thread, int32 newPriority);
status_t get_thread_info(thread_id thread, thread_info* info);
// Walks the threads of `team` (0 or getpid() for this process), in id order,
// from *cookie = 0. B_BAD_VALUE when none is left.
status_t get_next_thread_info(team_id team, int32* cookie, thread_info* info);

// Sleeps for `microseconds`. Returns B_OK, or B_INTERRUPTED when a
// suspend_thread + resume_thread pair ended the sleep early (or the thread
// was killed).
status_t snooze(bigtime_t microseconds);
// Sleeps until system_time() reaches `time` (timeBase B_SYSTEM_TIMEBASE).
status_t snooze_until(bigtime_t time, int timeBase);

// --- Semaphores ------------------------------------------------------------

sem_id create_sem(int32 count, const char* name);
// Wakes every waiter with B_BAD_SEM_ID.
status_t delete_sem(sem_id sem);
status_t acquire_sem(sem_id sem);
// flags: B_RELATIVE_TIMEOUT or B_ABSOLUTE_TIMEOUT with `timeout`; a relative
// timeout of 0 tries without waiting (B_WOULD_BLOCK when it cannot); a wait
// that runs out gives B_TIMED_OUT. Without either flag the wait is endless.
status_t acquire_sem_etc(sem_id sem, int32 count, uint32 flags, bigtime_t timeout);
status_t release_sem(sem_id sem);
status_t release_sem_etc(sem_id sem, int32 count, uint32 flags);
// The count, less what blocked acquirers are waiting for (negative while
// threads wait).
status_t get_sem_count(sem_id sem, int32* threadCount);

// --- Thread data -----------------------------------------------------------

// Leaves one block (code and a copy of the bytes) for the thread. Within the
// process, a second send waits until the first block has been received
// (B_BAD_THREAD_ID if the target ends meanwhile; B_WOULD_BLOCK for a send to
// oneself while one's own block is unread). To a process made by load_image
// the block is written to the process's start-up pipe (waiting while the pipe
// is full); blocks sent before resume_thread are in its main thread's mailbox
// when the process's main starts. After resume_thread, sending to such a
// process gives B_BAD_THREAD_STATE.
status_t send_data(thread_id thread, int32 code, const void* buffer, size_t bufferSize);

// Waits for a block for the calling thread, copies at most `bufferSize`
// bytes of it (the rest is dropped) and returns its code; the sender's id
// goes to `sender` (in a process started by load_image: the starter's thread
// id, in the starter's process).
int32 receive_data(thread_id* sender, void* buffer, size_t bufferSize);

// Whether a block waits for the thread. For a load_image process: whether
// blocks were sent that it has not been resumed to read yet.
bool has_data(thread_id thread);

// --- Time ------------------------------------------------------------------

// Microseconds of a monotonic clock.
bigtime_t system_time();
// Seconds of wall time since the epoch.
uint32 real_time_clock();

enum { B_SYSTEM_TIMEBASE = 0 };

#endif  // _OS_H
