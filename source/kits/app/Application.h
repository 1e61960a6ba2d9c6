// BApplication: the process's one application object, a looper whose loop
// runs in the thread that calls Run. The creator owns it and deletes it after
// Run returns. Quit and posting work from any thread, as for any looper.
#ifndef _APPLICATION_H
#define _APPLICATION_H

#include <Looper.h>
#include <Messenger.h>

#include <string>

class BApplication : public BLooper {
 public:
  // `signature` names the application (e.g. "application/x-vnd.Me-Tool").
  // Only the first application of a process becomes be_app; a later one
  // fails InitCheck with B_NOT_ALLOWED.
  explicit BApplication(const char* signature);
  BApplication(const char* signature, status_t* error);
  ~BApplication() override;

  status_t InitCheck() const;
  const char* Signature() const;

  // Calls ReadyToRun, then handles messages in the calling thread until the
  // application quits; returns that thread's id. Afterwards posts fail.
  thread_id Run() override;
  // From the Run thread: Run returns after the current message. From another
  // thread: Run is told to return; the object is not deleted.
  void Quit() override KN_RELEASE();
  // Called once in the Run thread before the first message.
  virtual void ReadyToRun();

 private:
  void init(const char* signature);

  // Constant after construction.
  std::string fSignature;
  status_t fInitStatus;
};

// The application object, or null. Set by the first BApplication.
extern BApplication* be_app;
// Aimed at be_app while it exists.
extern BMessenger be_app_messenger;

#endif  // _APPLICATION_H
