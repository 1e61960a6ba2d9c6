// BoxWorker: the demo worker whose window piles up random coloured boxes.
// Built by the application from a name, or by a node from its archive; the
// node owns it and destroys it with KNDeleteDistributableObject. Threads as
// for every demo worker (kdDrawingWorker.h).
#ifndef _BOX_WORKER_H
#define _BOX_WORKER_H

#include <kdDrawingWorker.h>

class BoxWorker : public kdDrawingWorker {
 public:
  explicit BoxWorker(const char* name);
  explicit BoxWorker(BMessage* archive);
  ~BoxWorker() override;

  // A new worker when the archive is one of this class, else null.
  static BArchivable* Instantiate(BMessage* archive);

 protected:
  kdDrawingWindow* CreateWindow(BRect frame, const BMessenger& worker) override;
};

#endif  // _BOX_WORKER_H
