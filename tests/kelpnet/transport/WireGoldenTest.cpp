// The bytes each encoding puts on the wire for a fixed pass, compared with
// files recorded from an earlier build: nodes built at different times must
// keep understanding each other, so a change to these bytes has to be a
// decision, not an accident. Set KN_UPDATE_GOLDEN=1 to record them anew.
#include <KNFileSpec.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <knEncoding.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TransportTestSupport.h"

namespace {

// A user message as an application sends one into the tree: routing fields,
// reply templates and about 100 bytes of its own.
BMessage* RoutedUserMessage(int32 id) {
  BMessage* message = new BMessage(B_MAKE_TYPE_CODE('u', 's', 'e', 'r'));
  message->AddString(KN_NAME_TO, "left/*");
  message->AddInt32(KN_NAME_TAGREF, 7);
  BMessage success(B_MAKE_TYPE_CODE('o', 'k', 'a', 'y'));
  success.AddString(KN_NAME_TO, "/..");
  message->AddMessage(KN_NAME_ONSUCCESS, &success);
  message->AddInt32("id", id);
  message->AddString("text", std::string(60, char('a' + id % 26)).c_str());
  return message;
}

// A command that makes a remote child and a worker shipped by archive.
BMessage* AddComponentsCommand() {
  BMessage* command = new BMessage(KN_COMMAND_ADDCOMPONENTS);
  command->AddString(KN_NAME_TO, "far");
  BMessage childSpec;
  childSpec.AddString("password", "secret");
  const KNNodeSpec child("inner", "10.0.0.7", 2958, childSpec);
  command->AddFlat(KN_NAME_CHILDREN, &child);
  BMessage archive;
  archive.AddString("class", "StrokeWorker");
  KNFileSpec spec;
  // Size and time given, so the flavor does not depend on what file is here.
  spec.AddFlavor(
      KNFlavor("add-ons/x86/StrokeWorker", KN_ARCHITECTURE_X86, 40960, 1700000000, true));
  archive.AddFlat(KN_NAME_ADDONSPEC, &spec);
  command->AddMessage(KN_NAME_WORKERS, &archive);
  return command;
}

using PassMaker = std::function<std::vector<BMessage*>()>;

struct Kind {
  const char* name;
  PassMaker make;  // null entries are stop markers
};

const Kind kKinds[] = {
    {"user",
     [] {
       return std::vector<BMessage*>{RoutedUserMessage(1), RoutedUserMessage(2)};
     }},
    {"command", [] { return std::vector<BMessage*>{AddComponentsCommand()}; }},
    {"compressible", [] { return std::vector<BMessage*>{MakeTestMessage(3, 20000, true)}; }},
    {"random", [] { return std::vector<BMessage*>{MakeTestMessage(4, 20000, false)}; }},
    // Longer than one batch envelope holds.
    {"burst",
     [] {
       std::vector<BMessage*> pass;
       for (int32 i = 0; i < 200; i++) pass.push_back(RoutedUserMessage(i));
       return pass;
     }},
    // Nothing after a stop marker leaves.
    {"stop",
     [] {
       return std::vector<BMessage*>{RoutedUserMessage(5), MakeTestMessage(6, 500, true), nullptr,
                                     RoutedUserMessage(7)};
     }},
};

struct Encoding {
  const char* name;
  int32 code;
};

const Encoding kEncodings[] = {
    {"none", KN_ENCODING_NONE},           {"batch", KN_ENCODING_BATCH},
    {"zliblight", KN_ENCODING_ZLIBLIGHT}, {"zlibmedium", KN_ENCODING_ZLIBMEDIUM},
    {"zlibheavy", KN_ENCODING_ZLIBHEAVY},
};

// What a connection's send thread writes for the pass: the flattened bytes
// of each packed message, up to the first stop marker.
std::string WireBytes(const std::vector<BMessage*>& pass, int32 encoding) {
  OwnedMessages list;
  for (BMessage* message : pass) list.List().AddItem(message);
  BatchEncodeMessages(list.List(), encoding);
  std::string wire;
  for (int32 i = 0; i < list.Count() && list.At(i) != nullptr; i++) wire += FlatBytes(*list.At(i));
  return wire;
}

std::string GoldenPath(const Kind& kind, const Encoding& encoding) {
  return std::string(KN_GOLDEN_DIR) + "/" + encoding.name + "-" + kind.name + ".bin";
}

TEST(WireGolden, EachEncodingWritesTheRecordedBytes) {
  const bool update = std::getenv("KN_UPDATE_GOLDEN") != nullptr;
  for (const Kind& kind : kKinds) {
    for (const Encoding& encoding : kEncodings) {
      SCOPED_TRACE(std::string(encoding.name) + " " + kind.name);
      const std::string wire = WireBytes(kind.make(), encoding.code);
      ASSERT_FALSE(wire.empty());
      const std::string path = GoldenPath(kind, encoding);
      if (update) {
        std::ofstream(path, std::ios::binary) << wire;
        continue;
      }
      std::ifstream file(path, std::ios::binary);
      ASSERT_TRUE(file.good()) << path << " is missing: record it with KN_UPDATE_GOLDEN=1";
      std::ostringstream read;
      read << file.rdbuf();
      const std::string recorded = read.str();
      // Not EXPECT_EQ on the strings: a mismatch would print kilobytes.
      EXPECT_EQ(recorded.size(), wire.size());
      EXPECT_TRUE(recorded == wire) << "the bytes on the wire changed";
    }
  }
}

// The recorded bytes also read back as the pass they came from, so a wrong
// recording cannot pass unnoticed.
TEST(WireGolden, RecordedBytesUnpackToThePass) {
  for (const Kind& kind : kKinds) {
    for (const Encoding& encoding : kEncodings) {
      SCOPED_TRACE(std::string(encoding.name) + " " + kind.name);
      std::ifstream file(GoldenPath(kind, encoding), std::ios::binary);
      ASSERT_TRUE(file.good());
      std::ostringstream read;
      read << file.rdbuf();
      const std::string recorded = read.str();
      BMemoryIO stream(recorded.data(), recorded.size());
      std::vector<std::string> unpacked;
      for (;;) {
        BMessage received;
        if (received.Unflatten(&stream) != B_OK) break;
        OwnedMessages inside;
        if (!BatchDecodeMessage(&received, inside.List())) {
          unpacked.push_back(FlatBytes(received));
          continue;
        }
        for (int32 i = 0; i < inside.Count(); i++) unpacked.push_back(FlatBytes(*inside.At(i)));
      }
      // What comes after a stop marker was never written.
      std::vector<std::string> expected;
      bool stopped = false;
      for (BMessage* message : kind.make()) {
        stopped = stopped || message == nullptr;
        if (!stopped) expected.push_back(FlatBytes(*message));
        delete message;
      }
      // Compared as flags: a mismatch printed whole would run to kilobytes.
      ASSERT_EQ(expected.size(), unpacked.size());
      for (size_t i = 0; i < expected.size(); i++)
        EXPECT_TRUE(expected[i] == unpacked[i]) << "message " << i << " differs";
    }
  }
}

}  // namespace
