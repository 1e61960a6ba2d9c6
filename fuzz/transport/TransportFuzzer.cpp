// Feeds hostile peer bytes to the readers of a connection: the flat-object
// frame reader (into a node spec and into a record that takes any bytes) and
// the message reader followed by envelope unpacking, as a receive thread runs
// them. The first input byte sets how many bytes the stream hands over per
// read (0: all it has), so short reads are exercised too.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <knEncoding.h>
#include <knFlatObject.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class ChunkedStream : public BDataIO {
 public:
  ChunkedStream(const uint8_t* data, size_t size, size_t chunk)
      : fData(data), fSize(size), fChunk(chunk) {}
  ssize_t Read(void* buffer, size_t size) override {
    size_t count = size;
    if (count > fSize - fPosition) count = fSize - fPosition;
    if (fChunk > 0 && count > fChunk) count = fChunk;
    memcpy(buffer, fData + fPosition, count);
    fPosition += count;
    return ssize_t(count);
  }
  ssize_t Write(const void* buffer, size_t size) override {
    fWritten.append(static_cast<const char*>(buffer), size);
    return ssize_t(size);
  }
  size_t Position() const { return fPosition; }
  const std::string& Written() const { return fWritten; }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fChunk;
  size_t fPosition = 0;
  std::string fWritten;
};

// Takes any type code and bytes, so every well-formed frame is accepted.
class AnyRecord : public BFlattenable {
 public:
  bool IsFixedSize() const override { return false; }
  type_code TypeCode() const override { return fType; }
  ssize_t FlattenedSize() const override { return ssize_t(fBytes.size()); }
  status_t Flatten(void* buffer, ssize_t size) const override {
    if (size < ssize_t(fBytes.size())) return B_BAD_VALUE;
    memcpy(buffer, fBytes.data(), fBytes.size());
    return B_OK;
  }
  bool AllowsTypeCode(type_code) const override { return true; }
  status_t Unflatten(type_code code, const void* buffer, ssize_t size) override {
    fType = code;
    fBytes.assign(static_cast<const char*>(buffer), size_t(size));
    return B_OK;
  }

 private:
  type_code fType = 0;
  std::string fBytes;
};

void readFrames(const uint8_t* data, size_t size, size_t chunk) {
  ChunkedStream stream(data, size, chunk);
  for (;;) {
    size_t start = stream.Position();
    AnyRecord record;
    if (RecvFlatObject(&stream, &record, knFlatObjectSizeLimit) != B_OK) break;
    // A frame that was accepted goes out again as exactly the bytes it came as.
    ChunkedStream echo(nullptr, 0, 0);
    if (SendFlatObject(&echo, &record, knFlatObjectSizeLimit) != B_OK ||
        echo.Written() !=
            std::string(reinterpret_cast<const char*>(data) + start, stream.Position() - start))
      abort();
  }
  ChunkedStream again(data, size, chunk);
  for (;;) {
    KNNodeSpec spec;
    if (RecvFlatObject(&again, &spec, knFlatObjectSizeLimit) != B_OK) break;
  }
}

std::string flatBytes(const BMessage& message) {
  ssize_t size = message.FlattenedSize();
  if (size <= 0) abort();
  std::string bytes(size_t(size), '\0');
  if (message.Flatten(&bytes[0], size) != B_OK) abort();
  return bytes;
}

bool isEnvelopeCode(uint32 what) {
  return what == KN_ENCODING_NONE || what == KN_ENCODING_BATCH || what == KN_ENCODING_ZLIBLIGHT;
}

// What was delivered, packed again with `encoding` and unpacked, is what was
// delivered (messages that carry an envelope's code would be taken for one).
void checkRepacking(const std::vector<std::string>& delivered, int32 encoding) {
  BList pass;
  std::vector<std::string> expected;
  for (const std::string& flat : delivered) {
    BMessage* message = new BMessage;
    if (message->Unflatten(flat.data(), ssize_t(flat.size())) != B_OK) abort();
    if (isEnvelopeCode(message->what)) {
      delete message;
      continue;
    }
    expected.push_back(flat);
    pass.AddItem(message);
  }
  BatchEncodeMessages(pass, encoding);
  std::vector<std::string> received;
  for (int32 i = 0; i < pass.CountItems(); i++) {
    BMessage* sent = static_cast<BMessage*>(pass.ItemAt(i));
    BMessage arrived;
    if (arrived.Unflatten(flatBytes(*sent).data(), sent->FlattenedSize()) != B_OK) abort();
    delete sent;
    BList unpacked;
    if (!BatchDecodeMessage(&arrived, unpacked)) {
      received.push_back(flatBytes(arrived));
      continue;
    }
    for (int32 j = 0; j < unpacked.CountItems(); j++) {
      BMessage* item = static_cast<BMessage*>(unpacked.ItemAt(j));
      received.push_back(flatBytes(*item));
      delete item;
    }
  }
  if (received != expected) abort();
}

void readMessages(const uint8_t* data, size_t size, size_t chunk, int32 encoding) {
  ChunkedStream stream(data, size, chunk);
  std::vector<std::string> delivered;
  for (;;) {
    BMessage message;
    if (message.Unflatten(&stream) != B_OK) break;
    BList unpacked;
    if (!BatchDecodeMessage(&message, unpacked)) {
      delivered.push_back(flatBytes(message));
      continue;
    }
    for (int32 i = 0; i < unpacked.CountItems(); i++) {
      BMessage* item = static_cast<BMessage*>(unpacked.ItemAt(i));
      delivered.push_back(flatBytes(*item));
      delete item;
    }
  }
  checkRepacking(delivered, encoding);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refused input prints a line; keep the run quiet and fast.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int32 kEncodings[] = {KN_ENCODING_NONE, KN_ENCODING_BATCH, KN_ENCODING_ZLIBLIGHT,
                                     KN_ENCODING_ZLIBMEDIUM, KN_ENCODING_ZLIBHEAVY};
  size_t chunk = data[0];
  readFrames(data + 1, size - 1, chunk);
  readMessages(data + 1, size - 1, chunk, kEncodings[data[0] % 5]);
  return 0;
}
