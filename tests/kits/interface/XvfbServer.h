// XvfbServer: a virtual X server of its own for a test or benchmark, on a
// display number the server picks itself, so that runs side by side never
// meet. One thread uses an object.
#ifndef XVFB_SERVER_H
#define XVFB_SERVER_H

#include <sys/types.h>

#include <string>

namespace interface_test {

class XvfbServer {
 public:
  XvfbServer() = default;
  ~XvfbServer();  // Stop
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Starts Xvfb with one screen of `width` x `height` at 24 bits and waits
  // until it accepts clients. False, with the reason in *why, when Xvfb is
  // not installed or does not start.
  bool Start(int width, int height, std::string* why);
  // Ends the server (SIGTERM, or SIGKILL with `abruptly`) and reaps it.
  void Stop(bool abruptly = false);

  // ":<number>", for DISPLAY; empty before Start.
  const std::string& Display() const { return fDisplay; }

 private:
  pid_t fPid = -1;
  std::string fDisplay;
};

}  // namespace interface_test

#endif  // XVFB_SERVER_H
