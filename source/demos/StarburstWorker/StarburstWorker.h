// StarburstWorker: the demo worker whose window piles up random coloured rays.
// Built by the application from a name, or by a node from its archive; the
// node owns it and destroys it with KNDeleteDistributableObject. Threads as
// for every demo worker (kdDrawingWorker.h).
#ifndef _STARBURST_WORKER_H
#define _STARBURST_WORKER_H

#include <kdDrawingWorker.h>

class StarburstWorker : public kdDrawingWorker {
 public:
  explicit StarburstWorker(const char* name);
  explicit StarburstWorker(BMessage* archive);
  ~StarburstWorker() override;

  // A new worker when the archive is one of this class, else null.
  static BArchivable* Instantiate(BMessage* archive);

 protected:
  kdDrawingWindow* CreateWindow(BRect frame, const BMessenger& worker) override;
};

#endif  // _STARBURST_WORKER_H
