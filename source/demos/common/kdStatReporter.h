// kdStatReporter: counts what a drawing thread draws and sends the count to
// the worker as KD_STAT when more than three seconds of wall time have passed
// since the previous report (the first report follows the first frame).
// Lives on the drawing thread's stack; used by that thread only.
#ifndef _KD_STAT_REPORTER_H
#define _KD_STAT_REPORTER_H

#include <Messenger.h>
#include <SupportDefs.h>

class kdStatReporter {
 public:
  explicit kdStatReporter(const BMessenger& worker);

  void Count(int32 shapes);
  // Call once per frame, after its sleep. Never blocks; send failures are
  // ignored.
  void ReportWhenDue();

 private:
  const BMessenger fWorker;
  int32 fCount;        // shapes since the last report
  uint32 fLastReport;  // real_time_clock() of the last report; 0 before the first
};

#endif  // _KD_STAT_REPORTER_H
