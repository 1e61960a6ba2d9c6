// Thread data within one process: one block per thread, its code, bytes and
// sender, waiting senders, truncation.
#include <OS.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_support.h"

using namespace kernel_test;

namespace {

struct Received {
  int32 code;
  thread_id sender;
  std::string bytes;
};

// A kits thread that receives `blocks` blocks into a buffer of `capacity`
// bytes each, once it is resumed.
class Receiver {
 public:
  Receiver(int blocks, size_t capacity) : fBlocks(blocks), fCapacity(capacity) {
    fThread = spawn_thread(Run, "receiver", B_NORMAL_PRIORITY, this);
  }
  thread_id Id() const { return fThread; }
  // Starts the thread if need be and waits for it.
  const std::vector<Received>& Finish() {
    wait_for_thread(fThread, nullptr);
    return fReceived;
  }

 private:
  static status_t Run(void* data) {
    auto* self = static_cast<Receiver*>(data);
    for (int i = 0; i < self->fBlocks; i++) {
      std::vector<char> buffer(self->fCapacity + 1, '\0');
      thread_id sender = -1;
      int32 code = receive_data(&sender, buffer.data(), self->fCapacity);
      self->fReceived.push_back({code, sender, std::string(buffer.data())});
    }
    return B_OK;
  }

  int fBlocks;
  size_t fCapacity;
  thread_id fThread;
  std::vector<Received> fReceived;
};

TEST(ThreadData, ABlockCarriesCodeBytesAndSender) {
  Receiver receiver(1, 64);
  EXPECT_FALSE(has_data(receiver.Id()));
  ASSERT_EQ(send_data(receiver.Id(), 0x4b654e31, "hello", 6), B_OK);
  EXPECT_TRUE(has_data(receiver.Id()));
  const auto& received = receiver.Finish();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].code, 0x4b654e31);
  EXPECT_EQ(received[0].sender, find_thread(nullptr));
  EXPECT_EQ(received[0].bytes, "hello");
}

TEST(ThreadData, AReceiverGetsNoMoreThanItsCapacity) {
  Receiver receiver(2, 4);
  ASSERT_EQ(send_data(receiver.Id(), 1, "truncated", 10), B_OK);
  std::thread second([&] { send_data(receiver.Id(), 2, "next", 5); });
  const auto& received = receiver.Finish();
  second.join();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes, "trun");
  // The rest of a block is dropped, not handed out with the next one.
  EXPECT_EQ(received[1].code, 2);
  EXPECT_EQ(received[1].bytes, "next");
}

TEST(ThreadData, ASecondSendWaitsUntilTheFirstIsReceived) {
  Receiver receiver(2, 16);
  ASSERT_EQ(send_data(receiver.Id(), 1, "first", 6), B_OK);
  std::atomic<thread_id> senderId{0};
  std::atomic<status_t> sent{1};
  std::thread sender([&] {
    senderId = find_thread(nullptr);
    sent = send_data(receiver.Id(), 2, "second", 7);
  });
  ASSERT_TRUE(WaitUntil([&] { return senderId > 0 && StateOf(senderId) == B_THREAD_WAITING; }));
  EXPECT_EQ(sent, 1);  // still waiting: the mailbox holds one block
  const auto& received = receiver.Finish();
  sender.join();
  EXPECT_EQ(sent, B_OK);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes, "first");
  EXPECT_EQ(received[1].bytes, "second");
  EXPECT_EQ(received[1].sender, senderId);
}

TEST(ThreadData, AWaitingSenderLearnsThatItsTargetEnded) {
  Receiver receiver(0, 0);  // ends without receiving anything
  ASSERT_EQ(send_data(receiver.Id(), 1, "unread", 7), B_OK);
  std::atomic<thread_id> senderId{0};
  std::atomic<status_t> sent{1};
  std::thread sender([&] {
    senderId = find_thread(nullptr);
    sent = send_data(receiver.Id(), 2, "never", 6);
  });
  ASSERT_TRUE(WaitUntil([&] { return senderId > 0 && StateOf(senderId) == B_THREAD_WAITING; }));
  receiver.Finish();
  sender.join();
  EXPECT_EQ(sent, B_BAD_THREAD_ID);
  EXPECT_EQ(send_data(receiver.Id(), 3, "late", 5), B_BAD_THREAD_ID);
}

TEST(ThreadData, AThreadMaySendToItselfOnce) {
  const thread_id self = find_thread(nullptr);
  ASSERT_EQ(send_data(self, 5, nullptr, 0), B_OK);
  EXPECT_TRUE(has_data(self));
  // A second block could only wait for ever.
  EXPECT_EQ(send_data(self, 6, "x", 1), B_WOULD_BLOCK);
  thread_id sender = -1;
  char buffer[4] = "abc";
  EXPECT_EQ(receive_data(&sender, buffer, sizeof buffer), 5);
  EXPECT_EQ(sender, self);
  EXPECT_STREQ(buffer, "abc");  // an empty block writes nothing
  EXPECT_FALSE(has_data(self));
}

TEST(ThreadData, BadArgumentsAreRefused) {
  EXPECT_EQ(send_data(find_thread(nullptr), 1, nullptr, 4), B_BAD_VALUE);
  thread_id sender;
  EXPECT_EQ(receive_data(&sender, nullptr, 4), B_BAD_VALUE);
  EXPECT_FALSE(has_data(find_thread(nullptr)));
}

}  // namespace
