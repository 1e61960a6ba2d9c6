// BHandler: an object that handles messages in the thread of the looper it
// belongs to. A handler is owned by whoever created it, never by its looper.
// MessageReceived runs in the looper's thread with the looper locked; the
// other calls are made with that looper locked, or before it is added.
#ifndef _HANDLER_H
#define _HANDLER_H

#include <SupportDefs.h>

#include <string>

class BLooper;
class BMessage;

class BHandler {
 public:
  explicit BHandler(const char* name = nullptr);
  virtual ~BHandler();

  BHandler(const BHandler&) = delete;
  BHandler& operator=(const BHandler&) = delete;

  // Called for each message aimed at this handler. The looper owns the
  // message. The base ignores it.
  virtual void MessageReceived(BMessage* message);

  // The looper that dispatches to this handler; a looper is its own. Null
  // for a handler that belongs to none.
  BLooper* Looper() const;

  // The name given at construction, or null.
  const char* Name() const;
  void SetName(const char* name);

 private:
  friend class BLooper;

  std::string fName;
  bool fHasName;
  // Guarded by the lock of the looper it belongs to.
  BLooper* fLooper;
};

#endif  // _HANDLER_H
