// kdDrawingWindow: the shell of every demo window. Its first message starts
// a drawing thread, which a subclass's DrawThread fills; SetTempo changes the
// pace at once; closing stops the thread, waits for it and tells the worker.
// MessageReceived and the destructor run on the window's thread, SetTempo
// with the window locked; the drawing thread reads only the atomic stop flag
// and tempo, and draws only while it holds a lock it merely tried for.
#ifndef _KD_DRAWING_WINDOW_H
#define _KD_DRAWING_WINDOW_H

#include <Messenger.h>
#include <OS.h>
#include <Rect.h>
#include <Window.h>

#include <atomic>

class kdDrawingWindow : public BWindow {
 public:
  // A titled window without flags on the current workspace that reports to
  // `worker`. `threadName` is static text. Posts a message of
  // `firstMessageCode` to itself, so the drawing thread starts once the
  // window's looper runs.
  kdDrawingWindow(BRect frame, const char* title, BMessenger worker, const char* threadName,
                  uint32 firstMessageCode);
  // Stops the drawing thread (when a subclass has not already) and sends
  // KD_WINDOW_CLOSED to the worker.
  ~kdDrawingWindow() override;

  // Every message starts the drawing thread when there is none (a spawn that
  // failed is tried again by the next one); nothing goes to BWindow.
  void MessageReceived(BMessage* message) override;

  // Takes the new tempo and cuts the thread's current sleep short.
  // REQUIRES: the window is locked.
  void SetTempo(int32 tempo);

 protected:
  // The drawing thread's body; it returns once KeepDrawing() turns false.
  virtual int32 DrawThread() = 0;

  // Ends the drawing thread and waits for it. Every subclass calls it first
  // in its destructor, before the members the thread uses go away.
  void StopDrawThread();

  bool KeepDrawing() const;
  int32 Tempo() const;
  const BMessenger& WorkerMessenger() const;
  // Sleeps `period` µs unless it is 0; SetTempo and StopDrawThread cut it
  // short. For the drawing thread.
  static void Pause(bigtime_t period);

 private:
  static int32 DrawThreadStub(void* window);
  void StartDrawThread();

  // Constant after construction.
  const BMessenger fWorkerMessenger;
  const char* const fThreadName;

  // Written on the window's thread (the thread id doubles as the stop flag:
  // the drawing loop runs while it is 0 or more) and with the window locked
  // (the tempo); read by the drawing thread between frames.
  std::atomic<thread_id> fDrawThread;
  std::atomic<int32> fTempo;
};

#endif  // _KD_DRAWING_WINDOW_H
