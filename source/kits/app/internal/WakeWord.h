// WakeWord: a sleep that other threads end, for a thread that waits for
// state guarded by a mutex of its own. The sleeper notes the word under that
// mutex, lets the mutex go and sleeps on the word; a waker changes the
// word and wakes it. A condition variable would give the sleeper its mutex
// back on waking marked as contended, so that its next unlock costs a
// system call of its own: on a path that sleeps and wakes per message, that
// is one call in three. Internal to the kits; thread-safe.
#ifndef _WAKE_WORD_H
#define _WAKE_WORD_H

#include <SupportDefs.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace kits {

class WakeWord {
 public:
  // Read while the state waited for was seen not ready, under its mutex.
  uint32 Note() const { return fWord.load(std::memory_order_acquire); }
  // Sleeps unless Wake was called since `noted`. May return early for no
  // reason: the caller looks at its state again.
  void Sleep(uint32 noted) {
    syscall(SYS_futex, Address(), FUTEX_WAIT_PRIVATE, noted, nullptr, nullptr, 0);
  }
  // Ends every sleep that began before.
  void Wake() {
    fWord.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, Address(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

 private:
  uint32* Address() { return reinterpret_cast<uint32*>(&fWord); }

  static_assert(sizeof(std::atomic<uint32>) == sizeof(uint32) &&
                    std::atomic<uint32>::is_always_lock_free,
                "the word is the futex itself");
  std::atomic<uint32> fWord{0};
};

}  // namespace kits

#endif  // _WAKE_WORD_H
