// Writes the transport fuzzer's seed corpus into the directory given: valid
// identity frames and valid streams of messages and envelopes, each file led
// by the byte that sets the fuzzer's read size.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <knEncoding.h>
#include <knFlatObject.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Builds node spec frames and message streams in memory and writes each as one seed. StringStream
// gathers what flattening sends out: frame uses it for a record, flat for a single message. pass
// encodes a list of messages and joins the flat forms of what the list then holds. main
// concatenates such pieces into seeds, and writeSeed puts the read-size byte in front.
class StringStream : public BDataIO {
 public:
  ssize_t Read(void*, size_t) override { return -1; }
  ssize_t Write(const void* buffer, size_t size) override {
    bytes.append(static_cast<const char*>(buffer), size);
    // Reporting the full size tells the sender that nothing is left to write.
    return ssize_t(size);
  }
  std::string bytes;
};

BMessage* userMessage(int32 id, bool compressible) {
  // Allocated on the heap because pass deletes the messages it has flattened.
  BMessage* message = new BMessage(B_MAKE_TYPE_CODE('u', 's', 'e', 'r'));
  message->AddInt32("id", id);
  message->AddString("knTo", "/a/b*");
  std::string text;
  // Repeating "abcd" gives 160 bytes that shrink well; the other text is a run of differing
  // numbers, for id 1 "1", "7920", "15839" and so on.
  for (int i = 0; i < 40; i++) text += compressible ? "abcd" : std::to_string(i * 7919 + id);
  message->AddString("text", text.c_str());
  return message;
}

std::string flat(const BMessage& message) {
  StringStream stream;
  message.Flatten(&stream);
  return stream.bytes;
}

// Packs a pass as a connection would and returns the bytes on the wire.
std::string pass(std::vector<BMessage*> messages, int32 encoding) {
  BList list;
  for (BMessage* message : messages) list.AddItem(message);
  // Encoding works on the list in place, so the loop below walks the list and not the vector.
  BatchEncodeMessages(list, encoding);
  std::string bytes;
  for (int32 i = 0; i < list.CountItems(); i++) {
    BMessage* message = static_cast<BMessage*>(list.ItemAt(i));
    // A null item, such as a stop marker, has nothing to flatten.
    if (message == nullptr) continue;
    bytes += flat(*message);
    delete message;
  }
  return bytes;
}

std::string frame(const BFlattenable& record) {
  StringStream stream;
  SendFlatObject(&stream, &record, knFlatObjectSizeLimit);
  return stream.bytes;
}

bool writeSeed(const std::string& directory, const char* name, char chunk,
               const std::string& bytes) {
  std::string path = directory + "/" + name;
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok =
      fputc(chunk, file) != EOF && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closes the file even when a write failed, and counts a failed close as a failure.
  return fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  BMessage extra(B_MAKE_TYPE_CODE('x', 't', 'r', 'a'));
  extra.AddString("password", "secret");
  KNNodeSpec local("worker");
  KNNodeSpec remote("child", "far.host", 2958, extra);

  struct Seed {
    const char* name;
    // The fuzzer also picks its repacking encoding from this byte, modulo 5: 7 means reads of at
    // most seven bytes and entry 2, KN_ENCODING_ZLIBLIGHT.
    char chunk;
    std::string bytes;
  } seeds[] = {
      {"frame-local-spec", 0, frame(local)},
      {"frame-two-specs-bytewise", 1, frame(remote) + frame(local)},
      {"message-plain", 0, pass({userMessage(1, false)}, KN_ENCODING_NONE)},
      {"message-batch", 0,
       pass({userMessage(1, false), userMessage(2, true), userMessage(3, false)},
            KN_ENCODING_BATCH)},
      {"message-zlib-single", 3, pass({userMessage(4, true)}, KN_ENCODING_ZLIBLIGHT)},
      // A stop marker inside the pass drops the message after it.
      {"message-zlib-batch", 0,
       pass({userMessage(5, true), userMessage(6, true), nullptr, userMessage(7, true)},
            KN_ENCODING_ZLIBHEAVY)},
      {"message-stream-mixed", 7,
       pass({userMessage(8, false)}, KN_ENCODING_NONE) +
           pass({userMessage(9, true), userMessage(10, true)}, KN_ENCODING_ZLIBMEDIUM) +
           pass({userMessage(11, false), userMessage(12, false)}, KN_ENCODING_BATCH)},
  };
  for (const Seed& seed : seeds) {
    // Empty bytes mean that flattening or sending produced nothing, so they count as a failure,
    // and the first failure ends the run.
    if (seed.bytes.empty() || !writeSeed(dir, seed.name, seed.chunk, seed.bytes)) {
      fprintf(stderr, "could not write seed %s\n", seed.name);
      return 1;
    }
  }
  return 0;
}
