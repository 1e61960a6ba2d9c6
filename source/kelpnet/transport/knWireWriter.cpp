#include "knWireWriter.h"

#include <DataIO.h>
#include <KelpnetDefs.h>

#include <cstdlib>
#include <cstring>

#include "app/internal/MessageFormat.h"
#include "knEncoding.h"

namespace {

// Pieces up to this size are copied into the staging buffer; a larger one
// costs less as one more piece of a gathering send than as a copy.
const size_t kCopyLimit = 16 * 1024;
const size_t kStageCapacity = 64 * 1024;
const size_t kAlignment = 64;

// The one field of a batch envelope: "m" and its padding.
const char kBatchFieldName[8] = {'m', 0, 0, 0, 0, 0, 0, 0};
const uint32 kBatchNameLength = 2;

// A message flattens onto the writer in one Write of its own bytes.
class FlattenSink : public BDataIO {
 public:
  explicit FlattenSink(knWireWriter& writer) : writer(writer) {}
  ssize_t Read(void*, size_t) override { return B_NOT_ALLOWED; }
  ssize_t Write(const void* bytes, size_t size) override {
    if (!writer.Put(bytes, size)) return B_IO_ERROR;
    return ssize_t(size);
  }

 private:
  knWireWriter& writer;
};

const uint8 kZeros[8] = {};

}  // namespace

knWireWriter::knWireWriter(knSockIO& stream)
    : stream(stream), stage(static_cast<char*>(std::aligned_alloc(kAlignment, kStageCapacity))) {}

knWireWriter::~knWireWriter() { std::free(stage); }

uint64 knWireWriter::BatchEnvelopeSize(uint64 payload, int32 count) {
  // Header, the field's name, per message its length word and padding (a
  // flattened message is a multiple of 8 bytes long), one directory entry.
  return flat_message::kHeaderSize + sizeof(kBatchFieldName) + payload + 8 * uint64(count) +
         flat_message::kEntrySize;
}

bool knWireWriter::Put(const void* bytes, size_t size) {
  if (failed) return false;
  if (stage == nullptr || size > kCopyLimit) return sendStaged(bytes, size);
  if (staged + size > kStageCapacity && !sendStaged(nullptr, 0)) return false;
  std::memcpy(stage + staged, bytes, size);
  staged += size;
  submitted += size;
  return true;
}

bool knWireWriter::sendStaged(const void* extra, size_t extraSize) {
  iovec pieces[2] = {{stage, staged}, {const_cast<void*>(extra), extraSize}};
  const size_t total = staged + extraSize;
  size_t sent = 0;
  const bool whole = stream.WriteVector(pieces, 2, &sent) == ssize_t(total);
  submitted += extraSize;
  taken += sent;
  staged = 0;
  releaseTaken();
  if (!whole) failed = true;
  return whole;
}

void knWireWriter::releaseTaken() {
  while (!held.empty() && held.front().end <= taken) held.pop_front();
}

bool knWireWriter::AddMessage(std::unique_ptr<BMessage> message) {
  const ssize_t size = message->FlattenedSize();
  BMessage* const bytes = message.get();
  held.push_back({std::move(message), submitted + uint64(size > 0 ? size : 0)});
  if (failed) return false;
  FlattenSink sink(*this);
  if (size <= 0 || bytes->Flatten(&sink) != B_OK) {
    if (!failed) flattenFailed = true;
    failed = true;
    return false;
  }
  return true;
}

bool knWireWriter::AddBatch(std::vector<std::unique_ptr<BMessage>>& messages) {
  const int32 count = int32(messages.size());
  uint64 payload = 0;
  std::vector<uint32> sizes;
  sizes.reserve(messages.size());
  for (const std::unique_ptr<BMessage>& message : messages) {
    const ssize_t size = message->FlattenedSize();
    sizes.push_back(size > 0 ? uint32(size) : 0);
    payload += sizes.back();
  }
  const uint64 envelopeSize = BatchEnvelopeSize(payload, count);
  const uint64 end = submitted + envelopeSize;
  std::vector<BMessage*> packed;
  packed.reserve(messages.size());
  for (std::unique_ptr<BMessage>& message : messages) {
    packed.push_back(message.get());
    held.push_back({std::move(message), end});
  }
  messages.clear();
  if (failed) return false;

  // The envelope exactly as a message that holds the messages under "m"
  // flattens: header, field, directory, in this machine's byte order.
  flat_message::Header header = {flat_message::kMagic, uint32(envelopeSize),
                                 uint32(KN_ENCODING_BATCH), 1};
  if (!Put(&header, sizeof header) || !Put(kBatchFieldName, sizeof kBatchFieldName)) return false;
  FlattenSink sink(*this);
  for (int32 i = 0; i < count; i++) {
    const uint32 length = sizes[size_t(i)];
    if (!Put(&length, sizeof length)) return false;
    if (length == 0 || packed[size_t(i)]->Flatten(&sink) != B_OK) {
      if (!failed) flattenFailed = true;
      failed = true;
      return false;
    }
    // The length word and the message, padded to 8 bytes.
    if (!Put(kZeros, 4)) return false;
  }
  const flat_message::Entry directory = {
      uint32(B_MESSAGE_TYPE),
      uint32(count),
      flat_message::kHeaderSize,
      uint32(envelopeSize - flat_message::kHeaderSize - flat_message::kEntrySize),
      0,
      kBatchNameLength};
  return Put(&directory, sizeof directory);
}

bool knWireWriter::Flush() {
  if (failed) return false;
  if (staged == 0) return true;
  return sendStaged(nullptr, 0);
}

void knWireWriter::TakeUnsent(BList& out) {
  for (Held& entry : held) out.AddItem(entry.message.release());
  held.clear();
  staged = 0;
}

int knWireWriter::LastError() const { return stream.LastError(); }
