#include "kdStatReporter.h"

#include <Message.h>
#include <OS.h>

#include "DemoDefs.h"

kdStatReporter::kdStatReporter(const BMessenger& worker)
    : fWorker(worker), fCount(0), fLastReport(0) {}

void kdStatReporter::Count(int32 shapes) { fCount += shapes; }

void kdStatReporter::ReportWhenDue() {
  const uint32 now = real_time_clock();
  if (now <= fLastReport + 3) return;
  BMessage stat(KD_STAT);
  stat.AddInt32(KD_NAME_STAT, fCount);
  // Never waits: a worker that is a whole queue behind loses this report
  // rather than stall the drawing.
  fWorker.SendMessage(&stat, nullptr, 0);
  fCount = 0;
  fLastReport = now;
}
