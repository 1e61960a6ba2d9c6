// OvalWorker: the demo worker whose window piles up random coloured ellipses.
// Built by the application from a name, or by a node from its archive; the
// node owns it and destroys it with KNDeleteDistributableObject. Threads as
// for every demo worker (kdDrawingWorker.h).
#ifndef _OVAL_WORKER_H
#define _OVAL_WORKER_H

#include <kdDrawingWorker.h>

class OvalWorker : public kdDrawingWorker {
 public:
  explicit OvalWorker(const char* name);
  explicit OvalWorker(BMessage* archive);
  ~OvalWorker() override;

  // A new worker when the archive is one of this class, else null.
  static BArchivable* Instantiate(BMessage* archive);

 protected:
  kdDrawingWindow* CreateWindow(BRect frame, const BMessenger& worker) override;
};

#endif  // _OVAL_WORKER_H
