// The process-wide registry of connection threads, so that the process waits
// at exit until every one of them has ended. Engines whose send thread runs
// are listed, so that at exit each can be stopped without any thread staying
// blocked on a silent peer. Any thread may call; the registry's lock is never
// held while a thread blocks.
#ifndef _KN_CONNECTION_REGISTRY_H
#define _KN_CONNECTION_REGISTRY_H

#include <OS.h>

class knSharedConnectionImp;

// Spawns a thread (suspended, as spawn_thread does) and counts it; `engine`,
// when given, is listed until its thread calls ForgetLingeringConnection.
// The first call arranges for waitForLingeringThreads to run at exit. Once
// the process is exiting no thread is spawned (B_NOT_ALLOWED). The thread id,
// or a negative error.
thread_id SpawnTrackedThread(thread_func entry, const char* name, int32 priority, void* argument,
                             knSharedConnectionImp* engine);

// Takes `engine` off the list. Its send thread calls this before it lets go
// of its reference, so the exit hook never reaches an engine that is gone.
void ForgetLingeringConnection(knSharedConnectionImp* engine);

// A counted thread is done (also one that never ran): the last call of every
// thread that SpawnTrackedThread made.
void TrackedThreadExiting();

// Run at exit: stops every listed engine (through its owning looper, so
// that what was posted to it still goes out) and waits until no counted
// thread is left. Engines still running after a grace period get the stop
// marker directly and their sockets shut down.
void waitForLingeringThreads();

#endif  // _KN_CONNECTION_REGISTRY_H
