// PennantWorker: the demo worker whose window waves a flag of coloured
// squares. Built by the application from a name and a grid, or by a node
// from its archive (always a 30 x 30 grid then); the node owns it and
// destroys it with KNDeleteDistributableObject. Threads as for every demo
// worker (kdDrawingWorker.h).
#ifndef _PENNANT_WORKER_H
#define _PENNANT_WORKER_H

#include <kdDrawingWorker.h>

class PennantWorker : public kdDrawingWorker {
 public:
  PennantWorker(const char* name, int32 columns, int32 rows);
  // Seeds the C library's generator from system_time() first. A missing
  // "fwwWidth" or "fwwHeight" is reported; either way the grid is 30 x 30.
  explicit PennantWorker(BMessage* archive);
  ~PennantWorker() override;

  // A new worker when the archive is one of this class, else null.
  static BArchivable* Instantiate(BMessage* archive);

  // The shell's archive plus "fwwWidth" and "fwwHeight", in that order.
  status_t Archive(BMessage* into, bool deep = true) const override;

 protected:
  kdDrawingWindow* CreateWindow(BRect frame, const BMessenger& worker) override;

 private:
  // Constant after construction.
  const int32 fColumns;
  const int32 fRows;
};

#endif  // _PENNANT_WORKER_H
