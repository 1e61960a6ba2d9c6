// StrokeWorker: the demo worker whose window piles up random coloured lines.
// Built by the application from a name, or by a node from its archive; the
// node owns it and destroys it with KNDeleteDistributableObject. Threads as
// for every demo worker (kdDrawingWorker.h).
#ifndef _STROKE_WORKER_H
#define _STROKE_WORKER_H

#include <kdDrawingWorker.h>

class StrokeWorker : public kdDrawingWorker {
 public:
  explicit StrokeWorker(const char* name);
  explicit StrokeWorker(BMessage* archive);
  ~StrokeWorker() override;

  // A new worker when the archive is one of this class, else null.
  static BArchivable* Instantiate(BMessage* archive);

 protected:
  kdDrawingWindow* CreateWindow(BRect frame, const BMessenger& worker) override;
};

#endif  // _STROKE_WORKER_H
