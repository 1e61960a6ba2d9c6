/*
 * Receives the demo's messages on a looper thread, prints a line for each and keeps tallies that
 * other threads can wait on. MessageReceived does its work under fMutex and wakes the waiters,
 * which check their condition again under the same mutex. Print picks the wording by message code;
 * a worker's start notes the time from which PrintStat measures its first rate.
 */
#include "kdDemoReporter.h"

#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <Message.h>

#include <cstdio>

#include "DemoDefs.h"

namespace {

// A value found belongs to the message and must not be used after the message is gone.
const char* StringOr(const BMessage& message, const char* name, const char* fallback) {
  const char* value = message.FindString(name);
  return value != nullptr ? value : fallback;
}

void PrintChild(const BMessage& message, bool added) {
  KNNodeSpec spec;
  const bool known = message.FindFlat(KN_NAME_REGARDING, &spec) == B_OK;
  const char* host = known ? spec.GetHostName() : "";
  std::string where = " (in this process)";
  // An empty host name means that the node lives in this process.
  if (host[0] != '\0')
    where =
        " (node process on " + std::string(host) + ":" + std::to_string(spec.GetPortNumber()) + ")";
  std::printf("%s child %s under %s%s\n", added ? "+ added" : "! could not add",
              known ? spec.GetNodeName() : "?", StringOr(message, KN_NAME_FROM, "?"),
              where.c_str());
}

}  // namespace

kdDemoReporter::kdDemoReporter() : BLooper("kelpnet-demo reporter") {}

void kdDemoReporter::MessageReceived(BMessage* message) {
  // One lock covers printing and counting, so a waiter that sees the new count also finds the line
  // printed and the sets updated.
  std::lock_guard<std::mutex> lock(fMutex);
  Print(message);
  fCounts[message->what]++;
  fArrived.notify_all();
}

void kdDemoReporter::Print(BMessage* message) {
  const char* from = StringOr(*message, KN_NAME_FROM, "?");
  switch (message->what) {
    case KD_APP_CHILD_ADDED:
    case KD_APP_CHILD_FAILED:
      PrintChild(*message, message->what == KD_APP_CHILD_ADDED);
      break;
    case KD_APP_WORKER_ADDED: {
      const char* name = StringOr(*message, KN_NAME_REGARDING, "?");
      fLast[name] = system_time();
      std::printf("+ started %s on %s\n", name, from);
      break;
    }
    case KD_APP_WORKER_FAILED:
      std::printf("! could not start a worker on %s\n", from);
      break;
    case KD_STAT:
      PrintStat(message);
      break;
    case KD_WORKER_GONE: {
      const char* name = StringOr(*message, KD_NAME_WORKER_NAME, "?");
      fGone.insert(name);
      std::printf("KD_WORKER_GONE %-16s on %s\n", name, from);
      break;
    }
    case KD_APP_DONE:
      std::printf("= done: %s\n", StringOr(*message, KD_APP_NAME_DONE_WHAT, "?"));
      break;
    default:
      std::printf("? message %08lx from %s\n", static_cast<unsigned long>(message->what), from);
  }
  // Output to a pipe or file is held in a buffer; flushing shows each line as it happens.
  std::fflush(stdout);
}

void kdDemoReporter::PrintStat(BMessage* message) {
  const char* name = StringOr(*message, KD_NAME_WORKER_NAME, "?");
  int32 shapes = 0;
  message->FindInt32(KD_NAME_STAT, &shapes);
  // The count covers the time since the worker's previous report (or, for
  // its first one, since it started).
  const bigtime_t now = system_time();
  auto last = fLast.find(name);
  // Times are in microseconds: 1500 shapes after 2000000 give 2.0 s and 750 per second. A worker
  // not seen before gets 0.
  const double seconds = last != fLast.end() ? double(now - last->second) / 1e6 : 0;
  fLast[name] = now;
  fReporting.insert(name);
  // Too short a span would divide by zero or inflate the rate: 50 shapes in 0.01 s would read as
  // 5000 per second.
  if (seconds > 0.05)
    std::printf("KD_STAT        %-16s on %-14s %9.0f shapes per second (%ld in %.1f s)\n", name,
                StringOr(*message, KN_NAME_FROM, "?"), shapes / seconds, static_cast<long>(shapes),
                seconds);
  else
    std::printf("KD_STAT        %-16s on %-14s first frame: %ld shapes\n", name,
                StringOr(*message, KN_NAME_FROM, "?"), static_cast<long>(shapes));
}

bool kdDemoReporter::WaitFor(uint32 what, int count, std::chrono::milliseconds patience) {
  // Messages that came before the call count too; false means that patience ran out. Do not wait
  // on the looper's own thread, as no message is handled meanwhile.
  std::unique_lock<std::mutex> lock(fMutex);
  return fArrived.wait_for(lock, patience, [&] { return fCounts[what] >= count; });
}

bool kdDemoReporter::WaitForGone(const std::set<std::string>& names,
                                 std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(fMutex);
  return fArrived.wait_for(lock, patience, [&] {
    // An empty set is met at once; other names in fGone do not matter.
    for (const std::string& name : names)
      if (fGone.count(name) == 0) return false;
    return true;
  });
}

int kdDemoReporter::Count(uint32 what) {
  std::lock_guard<std::mutex> lock(fMutex);
  return fCounts[what];
}

std::set<std::string> kdDemoReporter::Reporting() {
  std::lock_guard<std::mutex> lock(fMutex);
  // Returns a copy, so the caller can go through it without the lock.
  return fReporting;
}
