// A relay on the path of one TCP connection, as someone on the network
// would sit there: it listens on a loopback port of its own, connects each
// connection that comes to 127.0.0.1:<target> and forwards both ways,
// keeping every byte it forwarded. Runs a thread of its own; the test's
// thread reads what it kept.
#ifndef _KN_TEST_RELAY_H
#define _KN_TEST_RELAY_H

#include <SupportDefs.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionTestSupport.h"

class TestRelay {
 public:
  explicit TestRelay(uint16 target) : target(target) {
    thread = std::thread([this] { Run(); });
  }
  ~TestRelay() {
    stop = true;
    listener.Shutdown();
    thread.join();
  }
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  uint16 Port() const { return listener.Port(); }
  std::string Captured() {
    std::lock_guard<std::mutex> guard(lock);
    return captured;
  }

 private:
  struct Pair {
    int inside, outside;
  };

  void Run() {
    std::vector<Pair> pairs;
    std::vector<pollfd> ends;
    char buffer[65536];
    while (!stop) {
      ends.assign(1, pollfd{ListenSocket(), POLLIN, 0});
      for (const Pair& pair : pairs) {
        ends.push_back({pair.inside, POLLIN, 0});
        ends.push_back({pair.outside, POLLIN, 0});
      }
      if (poll(ends.data(), ends.size(), 100) <= 0) continue;
      if (ends[0].revents != 0) {
        const int inside = listener.Accept(1);
        if (inside >= 0) {
          const int outside = ConnectTo(target);
          if (outside >= 0)
            pairs.push_back({inside, outside});
          else
            CloseSocket(inside);
        }
      }
      for (size_t i = 1; i < ends.size(); i++) {
        if (ends[i].revents == 0) continue;
        Pair& pair = pairs[(i - 1) / 2];
        const int from = ends[i].fd;
        const int to = from == pair.inside ? pair.outside : pair.inside;
        if (from < 0 || to < 0) continue;
        const ssize_t got = recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got > 0) {
          {
            std::lock_guard<std::mutex> guard(lock);
            captured.append(buffer, size_t(got));
          }
          if (WriteBytes(to, std::string(buffer, size_t(got)))) continue;
        }
        CloseSocket(pair.inside);
        CloseSocket(pair.outside);
        pair = {-1, -1};
      }
      std::vector<Pair> open;
      for (const Pair& pair : pairs)
        if (pair.inside >= 0) open.push_back(pair);
      pairs.swap(open);
    }
    for (const Pair& pair : pairs) {
      CloseSocket(pair.inside);
      CloseSocket(pair.outside);
    }
  }

  int ListenSocket() const { return listener.Socket(); }

  TestListener listener;
  const uint16 target;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::string captured;
  std::thread thread;
};

#endif  // _KN_TEST_RELAY_H
