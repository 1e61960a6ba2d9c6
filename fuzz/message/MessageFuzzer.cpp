// Feeds arbitrary bytes to BMessage::Unflatten, from a buffer and from a
// stream. Whatever is accepted must behave as a sound message: every value
// can be read, it prints, and it flattens to bytes that read back the same.
#include <DataIO.h>
#include <Message.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

std::vector<char> Flat(const BMessage& m) {
  std::vector<char> bytes(m.FlattenedSize());
  Check(m.Flatten(bytes.data(), bytes.size()) == B_OK);
  return bytes;
}

void ReadEveryValue(const BMessage& m, int depth) {
  const char* name;
  type_code type;
  int32 count;
  for (int32 i = 0; m.GetInfo(B_ANY_TYPE, i, &name, &type, &count) == B_OK; i++) {
    Check(count > 0 && m.HasField(name, type));
    for (int32 v = 0; v < count; v++) {
      const void* data;
      ssize_t size;
      Check(m.FindData(name, type, v, &data, &size) == B_OK && size >= 0);
      if (type == B_STRING_TYPE) {
        const char* string;
        if (m.FindString(name, v, &string) == B_OK) Check(strlen(string) < size_t(size));
      } else if (type == B_MESSAGE_TYPE) {
        BMessage inner;
        Check(m.FindMessage(name, v, &inner) == B_OK);
        Check(inner.FlattenedSize() == size);
        if (depth < 4) ReadEveryValue(inner, depth + 1);
      }
    }
    const void* data;
    Check(m.FindData(name, type, count, &data, nullptr) == B_BAD_INDEX);
  }
}

void Exercise(const BMessage& m, const char* data) {
  const std::vector<char> flat = Flat(m);
  // Converted to this machine's byte order, otherwise the same bytes.
  if (memcmp(flat.data(), data, 4) == 0) Check(memcmp(flat.data(), data, flat.size()) == 0);

  BMessage again;
  Check(again.Unflatten(flat.data(), flat.size()) == B_OK);
  Check(Flat(again) == flat);

  // Onto a stream too, before and after the what-code changes.
  BMallocIO stream;
  Check(m.Flatten(&stream) == B_OK);
  Check(stream.BufferLength() == flat.size() &&
        memcmp(stream.Buffer(), flat.data(), flat.size()) == 0);
  BMessage recoded(m);
  recoded.what = ~m.what;
  BMallocIO recodedStream;
  Check(recoded.Flatten(&recodedStream) == B_OK);
  recodedStream.Seek(0, SEEK_SET);
  BMessage back;
  Check(back.Unflatten(&recodedStream) == B_OK && back.what == ~m.what);

  ReadEveryValue(m, 0);
  m.PrintToStream();

  // An edit and its undoing leave the bytes as they were.
  const char* added = "fuzz: added";
  if (!m.HasField(added)) {
    BMessage copy(m);
    Check(copy.AddInt32(added, 1) == B_OK);
    Check(copy.RemoveName(added) == B_OK);
    Check(Flat(copy) == flat);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // PrintToStream output is exercised, not read.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  BMessage fromBuffer;
  const bool bufferOk = fromBuffer.Unflatten(bytes, size) == B_OK;
  if (bufferOk) Exercise(fromBuffer, bytes);

  BMallocIO io;
  io.Write(data, size);
  io.Seek(0, SEEK_SET);
  BMessage fromStream;
  const bool streamOk = fromStream.Unflatten(&io) == B_OK;
  // Both ways read exactly one message, so they agree.
  Check(streamOk == bufferOk);
  if (streamOk) {
    Check(Flat(fromStream) == Flat(fromBuffer));
    Check(io.Position() == fromStream.FlattenedSize());
  }
  return 0;
}
