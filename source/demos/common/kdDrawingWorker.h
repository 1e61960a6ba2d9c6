// kdDrawingWorker: the shell every demo worker shares. It opens one window at
// a random place on the screen, hands tempo and to-front requests to it,
// passes the drawing thread's reports up the tree and tells the application
// when it goes away. The node calls GetName and IsInterestedIn from its own
// thread (both read only constant state); everything else runs on the
// worker's looper thread, or in the destructor once that thread has ended.
#ifndef _KD_DRAWING_WORKER_H
#define _KD_DRAWING_WORKER_H

#include <KNWorker.h>
#include <Messenger.h>
#include <OS.h>
#include <Rect.h>

#include <string>

class KNFileSpec;
class kdDrawingWindow;

// What one member of the family calls itself and prints, word for word.
struct kdWorkerTexts {
  const char* className;           // the subclass's own name
  const char* fallbackNameFormat;  // given system_time(), for an archive without a name
  const char* intelAddOn;          // the add-on's x86 flavor
  const char* powerpcAddOn;        // and its PowerPC one
  const char* intelFlavorError;    // when the x86 flavor cannot be added
  const char* powerpcFlavorError;  // when the PowerPC one cannot
  const char* closingWarning;      // when the worker cannot ask itself to quit
  const char* unknownMessage;      // heading of an unknown message's listing; %s: the name
};

class kdDrawingWorker : public KNWorker {
 public:
  // `texts` lives as long as the program (or add-on) that holds the
  // subclass. Both queue KD_OPEN_WINDOW to the worker's own looper, handled
  // once the worker is started.
  kdDrawingWorker(const kdWorkerTexts& texts, const char* name);
  // The name is "ldwName", or the fallback made from system_time().
  kdDrawingWorker(const kdWorkerTexts& texts, BMessage* archive);
  // Stops the worker, reports KD_WORKER_GONE when it is in a node, then quits
  // its window (if that still runs) and waits until the window's thread has
  // ended, so that no window code runs once the worker is gone.
  ~kdDrawingWorker() override;

  // KNWorker's archive plus "ldwName".
  status_t Archive(BMessage* into, bool deep = true) const override;
  // The library's flavors, then the add-on's x86 and PowerPC flavors. The
  // flavor of this machine's architecture must be at hand; the other one is
  // named only when its file is here, as a node keeps only what it can use
  // or pass on.
  status_t GetAddOnSpec(KNFileSpec& spec) const override;
  const char* GetName() const override;
  // Only KD_SET_TEMPO and KD_TO_FRONT are taken from the node.
  bool IsInterestedIn(BMessage* message) override;
  void MessageReceived(BMessage* message) override;

 protected:
  // The member's window for `frame`, titled with the worker's name and
  // reporting to `worker`; not shown yet. Called on the looper thread.
  virtual kdDrawingWindow* CreateWindow(BRect frame, const BMessenger& worker) = 0;

 private:
  void OpenWindow();
  void SetWindowTempo(BMessage* message);
  void WindowToFront();
  void ForwardStat(BMessage* message);
  void WindowClosed();
  void ReportGone();
  void CloseWindow();
  void PrintUnknown(BMessage* message) const;

  // Constant after construction.
  const kdWorkerTexts& fTexts;
  const std::string fName;

  // Owned by the looper thread, then by the destructor.
  kdDrawingWindow* fWindow;     // deletes itself; never cleared when it goes
  BMessenger fWindowMessenger;  // locks that window only, never a later one at its address
  thread_id fWindowThread;      // the window's looper thread, once shown
};

#endif  // _KD_DRAWING_WORKER_H
