#include <DataIO.h>
#include <Flattenable.h>
#include <Message.h>
#include <Rect.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/MessageFormat.h"

using namespace flat_message;

static_assert(sizeof(BPoint) == 8 && sizeof(BRect) == 16, "points and rects travel as floats");

namespace {

// Spare bytes of a small copied message.
const uint32 kCopyRoom = 64;
// A stream is read into memory this much at a time at first, so a declared
// size that no bytes back costs little.
const uint32 kFirstReadChunk = 64 * 1024;
// Flattening onto a stream builds a message whose block cannot be written
// as it is on the stack, up to this size.
const uint32 kOneWriteSize = 4096;
// Blocks this large are given back when a message is emptied.
const uint32 kKeptCapacity = 4096;
// Copies of messages this large, and nested messages this large found in
// them, share the bytes rather than copy them.
const uint32 kShareFrom = 4096;
// Storage this large is mapped from the system: its pages are committed only
// when written, it grows without being copied, and what is given back is
// kept warm for the next (SpareMappings). Smaller blocks come from the heap.
// (The heap maps blocks this large itself, afresh for each one of the same
// size, so that a stream of them page-faults on every page.)
const uint64 kMapFrom = 256 * 1024;
// Room a message unflattened from a stream or a buffer keeps for the fields
// a receiver stamps on it ("knCID" and the like), so that doing so copies
// nothing.
const uint32 kStampRoom = 64;
// Mapped storage given back is kept for the next large messages, this much
// of it at most: enough mappings for the messages a busy connection has on
// its way at once.
const int kSpareCount = 16;
const uint64 kSpareBytes = 64 * 1024 * 1024;

uint64 PageRounded(uint64 length) {
  static const uint64 page = static_cast<uint64>(sysconf(_SC_PAGESIZE));
  return (length + page - 1) / page * page;
}

// Mappings given back lately, kept for the next large message: writing
// pages a second time costs a plain copy, where the first write of fresh
// pages costs many times that in page faults and zeroing. (Advising the
// system that it may take their pages back, MADV_FREE, costs more than it
// saves: the pages come back by faults again.) What is kept stays bounded by
// kSpareBytes per process, about what the heap itself keeps after freeing a
// block that large.
class SpareMappings {
 public:
  static SpareMappings& Instance() {
    // Never destroyed: messages are freed on other threads until the very
    // end of the process.
    static SpareMappings* spares = new SpareMappings;
    return *spares;
  }

  // A mapping of `length` bytes, warm when one is kept; null on failure.
  void* Take(uint64 length) {
    Spare spare = {nullptr, 0};
    {
      std::lock_guard<std::mutex> hold(fLock);
      // The smallest that fits, else the largest; made to fit below.
      int fitting = -1;
      int largest = -1;
      for (int i = 0; i < fCount; i++) {
        const uint64 have = fSpares[i].length;
        if (have >= length && (fitting < 0 || have < fSpares[fitting].length)) fitting = i;
        if (largest < 0 || have > fSpares[largest].length) largest = i;
      }
      const int best = fitting >= 0 ? fitting : largest;
      if (best >= 0) {
        spare = fSpares[best];
        fSpares[best] = fSpares[--fCount];
        fBytes -= spare.length;
      }
    }
    if (spare.mapping != nullptr && spare.length != length) {
      void* moved = mremap(spare.mapping, spare.length, length, MREMAP_MAYMOVE);
      if (moved != MAP_FAILED) return moved;
      munmap(spare.mapping, spare.length);
    } else if (spare.mapping != nullptr) {
      return spare.mapping;
    }
    void* fresh = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return fresh != MAP_FAILED ? fresh : nullptr;
  }

  // Keeps the mapping or unmaps it.
  void Give(void* mapping, uint64 length) {
    if (length <= kSpareBytes) {
      std::lock_guard<std::mutex> hold(fLock);
      if (fCount < kSpareCount && fBytes + length <= kSpareBytes) {
        fSpares[fCount++] = {mapping, length};
        fBytes += length;
        return;
      }
    }
    munmap(mapping, length);
  }

 private:
  struct Spare {
    void* mapping;
    uint64 length;
  };
  std::mutex fLock;
  Spare fSpares[kSpareCount];
  int fCount = 0;     // guarded by fLock
  uint64 fBytes = 0;  // guarded by fLock
};

}  // namespace

// Reference-counted storage of a message's bytes, which follow it on the
// next cache line (so large copies in and out run at full speed). Only a
// block with a single reference is ever written.
struct alignas(64) BMessage::Block {
  std::atomic<uint32> refs;
  bool mapped;
  uint64 length;  // of the whole allocation, this header included

  uint8* Data() { return reinterpret_cast<uint8*>(this + 1); }
  uint32 Capacity() const {
    const uint64 room = length - sizeof(Block);
    return room > kMaxSize ? kMaxSize : static_cast<uint32>(room);
  }

  // A block with room for at least `capacity` bytes, or null.
  static Block* New(uint64 capacity) {
    const uint64 length = sizeof(Block) + capacity;
    const bool mapped = length >= kMapFrom;
    const uint64 rounded = mapped ? PageRounded(length) : length;
    void* memory = nullptr;
    if (mapped) {
      memory = SpareMappings::Instance().Take(rounded);
      if (memory == nullptr) return nullptr;
    } else if (posix_memalign(&memory, alignof(Block), length) != 0) {
      return nullptr;
    }
    Block* block = static_cast<Block*>(memory);
    block->refs.store(1, std::memory_order_relaxed);
    block->mapped = mapped;
    block->length = rounded;
    return block;
  }

  // A mapped block with one reference grows in place, or moves without a
  // copy of its bytes; null when it cannot (the block is then unchanged).
  Block* Remapped(uint64 capacity) {
    const uint64 rounded = PageRounded(sizeof(Block) + capacity);
    void* memory = mremap(this, length, rounded, MREMAP_MAYMOVE);
    if (memory == MAP_FAILED) return nullptr;
    Block* block = static_cast<Block*>(memory);
    block->length = rounded;
    return block;
  }

  void Ref() { refs.fetch_add(1, std::memory_order_relaxed); }

  // Drops one reference; the last one frees the block.
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (mapped)
      SpareMappings::Instance().Give(this, length);
    else
      free(this);
  }

  bool Shared() const { return refs.load(std::memory_order_acquire) > 1; }
};

namespace {

// The header of a flattened message read from outside: magic and declared
// size checked, size in native order. False when it cannot be a message.
bool DeclaredSize(const uint8* header, uint32* size) {
  uint32 magic = LoadU32(header);
  uint32 declared = LoadU32(header + 4);
  if (magic == __builtin_bswap32(kMagic))
    declared = __builtin_bswap32(declared);
  else if (magic != kMagic)
    return false;
  if (declared < kHeaderSize || declared > kMaxSize || declared % 8 != 0) return false;
  *size = declared;
  return true;
}

bool ValidName(const char* name, uint32* length) {
  if (name == nullptr) return false;
  size_t chars = strnlen(name, kMaxNameLength);
  if (chars == 0 || chars >= kMaxNameLength) return false;
  *length = static_cast<uint32>(chars + 1);
  return true;
}

// Room for bytes on their way into a message: on the stack when small.
class Scratch {
 public:
  // False when there was no memory.
  bool Allocate(size_t size) {
    if (size <= sizeof(fLocal)) {
      fData = fLocal;
    } else {
      fHeap.reset(new (std::nothrow) uint8[size]);
      fData = fHeap.get();
    }
    return fData != nullptr;
  }
  bool CopyOf(const void* data, size_t size) {
    if (!Allocate(size)) return false;
    if (size > 0) memcpy(fData, data, size);
    return true;
  }
  uint8* Data() const { return fData; }

 private:
  alignas(8) uint8 fLocal[256];
  std::unique_ptr<uint8[]> fHeap;
  uint8* fData = nullptr;
};

}  // namespace

// Every edit of the flattened block goes through here: the block is header,
// field data in directory order, then the directory, and an edit inserts or
// removes bytes at one place and moves everything behind it.
struct BMessage::Access {
  static_assert(sizeof(Block) == 64, "message bytes start on the next cache line");

  static Header* MutableHeader(BMessage& m) { return reinterpret_cast<Header*>(m.fBuffer); }
  static uint32 Size(const BMessage& m) {
    return m.fBuffer != nullptr ? HeaderOf(m.fBuffer)->size : kHeaderSize;
  }
  static uint32 Count(const BMessage& m) {
    return m.fBuffer != nullptr ? HeaderOf(m.fBuffer)->fieldCount : 0;
  }
  static const Entry* Entries(const BMessage& m) { return EntriesOf(m.fBuffer); }
  static Entry* EntryAt(BMessage& m, uint32 index) {
    return const_cast<Entry*>(EntriesOf(m.fBuffer)) + index;
  }

  static bool Inside(const BMessage& m, const void* pointer) {
    uintptr_t at = reinterpret_cast<uintptr_t>(pointer);
    uintptr_t start = reinterpret_cast<uintptr_t>(m.fBuffer);
    return m.fBuffer != nullptr && at >= start && at < start + m.fCapacity;
  }

  // The field of that name, or null; `index` gets its place.
  static const Entry* Find(const BMessage& m, const char* name, uint32* index = nullptr) {
    if (name == nullptr || m.fBuffer == nullptr) return nullptr;
    return Find(m, name, static_cast<uint32>(strnlen(name, kMaxNameLength)) + 1, index);
  }

  // The same with the name's length (its zero included) known.
  static const Entry* Find(const BMessage& m, const char* name, uint32 length, uint32* index) {
    if (m.fBuffer == nullptr) return nullptr;
    const Entry* entries = Entries(m);
    const uint32 count = Count(m);
    for (uint32 i = 0; i < count; i++) {
      if (entries[i].nameLength == length &&
          memcmp(m.fBuffer + entries[i].offset, name, length) == 0) {
        if (index != nullptr) *index = i;
        return &entries[i];
      }
    }
    return nullptr;
  }

  static bool Shared(const BMessage& m) { return m.fBlock != nullptr && m.fBlock->Shared(); }

  static void Release(BMessage& m) {
    if (m.fBlock != nullptr)
      m.fBlock->Unref();
    else
      free(m.fBuffer);
    m.fBlock = nullptr;
    m.fBuffer = nullptr;
    m.fCapacity = 0;
  }

  // Bytes for a message: from the heap when small (such bytes are never
  // shared, so they need no count), in a block of their own from kShareFrom
  // on. Freed unless handed to a message.
  class Storage {
   public:
    explicit Storage(uint64 capacity) {
      if (capacity < kShareFrom) {
        fData = static_cast<uint8*>(malloc(capacity));
        fCapacity = static_cast<uint32>(capacity);
      } else if ((fBlock = Block::New(capacity)) != nullptr) {
        fData = fBlock->Data();
        fCapacity = fBlock->Capacity();
      }
    }
    ~Storage() {
      if (fBlock != nullptr)
        fBlock->Unref();
      else
        free(fData);
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    bool Failed() const { return fData == nullptr; }
    uint8* Data() const { return fData; }

    // Gives the bytes, which hold a valid native message, to `m` in place of
    // what it held.
    void HandTo(BMessage& m) {
      Release(m);
      m.fBlock = fBlock;
      m.fBuffer = fData;
      m.fCapacity = fCapacity;
      fBlock = nullptr;
      fData = nullptr;
    }

   private:
    Block* fBlock = nullptr;
    uint8* fData = nullptr;
    uint32 fCapacity = 0;
  };

  // Makes `m` hold the `size` bytes at `bytes`, which lie in `block`, as a
  // further reference to it. `block` may be the one `m` holds already.
  static void Share(BMessage& m, Block* block, const uint8* bytes, uint32 size) {
    block->Ref();
    Release(m);
    m.fBlock = block;
    m.fBuffer = const_cast<uint8*>(bytes);
    m.fCapacity = size;
  }

  // Room for a message of `size` bytes in storage that now has `capacity`:
  // small blocks double, so that building a message stays linear; mapped
  // ones take an eighth more, which costs nothing until it is written.
  static uint64 Room(uint64 size, uint64 capacity) {
    uint64 room = size >= kMapFrom ? size + size / 8 : capacity * 2;
    if (room < size) room = size;
    if (room < 256) room = 256;
    return room > kMaxSize ? kMaxSize : room;
  }

  // Room for `size` bytes in all, in storage of the message's own: creates
  // the block when there is none and leaves a shared one to its other
  // holders. Every edit comes through here before it writes.
  static status_t Reserve(BMessage& m, uint64 size) {
    if (size > kMaxSize) return B_NO_MEMORY;
    const bool shared = Shared(m);
    if (!shared && size <= m.fCapacity) return B_OK;
    const uint64 room = Room(size, shared ? 0 : m.fCapacity);
    if (!shared && m.fBlock != nullptr && m.fBlock->mapped && m.fBuffer == m.fBlock->Data()) {
      Block* moved = m.fBlock->Remapped(room);
      if (moved == nullptr) return B_NO_MEMORY;
      m.fBlock = moved;
      m.fBuffer = moved->Data();
      m.fCapacity = moved->Capacity();
      return B_OK;
    }
    Storage storage(room);
    if (storage.Failed()) return B_NO_MEMORY;
    if (m.fBuffer != nullptr) {
      memcpy(storage.Data(), m.fBuffer, Size(m));
    } else {
      const Header empty = {kMagic, kHeaderSize, 0, 0};
      memcpy(storage.Data(), &empty, sizeof(empty));
    }
    storage.HandTo(m);
    return B_OK;
  }

  // Makes the message's bytes its own to edit in place.
  static status_t Own(BMessage& m) { return Shared(m) ? Reserve(m, Size(m)) : B_OK; }

  // Replaces `remove` bytes at `at` by `insert` bytes (uninitialised) and
  // moves what follows. The room must be reserved; field offsets are not
  // touched (see ShiftOffsets).
  static uint8* Splice(BMessage& m, uint32 at, uint32 remove, uint32 insert) {
    Header* header = MutableHeader(m);
    memmove(m.fBuffer + at + insert, m.fBuffer + at + remove, header->size - at - remove);
    header->size = header->size - remove + insert;
    Stamp(m);
    return m.fBuffer + at;
  }

  // Every edit brings the header's what-code up to date, so the block can
  // usually be written out as it is.
  static void Stamp(BMessage& m) {
    if (m.fBuffer != nullptr && !Shared(m)) MutableHeader(m)->what = m.what;
  }

  // After a splice: fields that began at or after `from` (the end of the
  // removed bytes, in the old layout) moved by `delta`.
  static void ShiftOffsets(BMessage& m, uint32 from, int64 delta) {
    if (delta == 0) return;
    Entry* entries = EntryAt(m, 0);
    const uint32 count = Count(m);
    for (uint32 i = 0; i < count; i++)
      if (entries[i].offset >= from)
        entries[i].offset = static_cast<uint32>(entries[i].offset + delta);
  }

  static void Zero(uint8* at, uint32 size) {
    if (size > 0) memset(at, 0, size);
  }

  // Appends one value of `size` bytes, written by `fill(destination)`.
  template <typename Fill>
  static status_t Add(BMessage& m, const char* name, type_code type, uint32 size, bool fixed,
                      Fill fill) {
    uint32 nameLength;
    if (!ValidName(name, &nameLength)) return B_BAD_VALUE;
    if (size > kMaxSize) return B_NO_MEMORY;
    uint32 index;
    const Entry* found = Find(m, name, nameLength, &index);
    if (found == nullptr) {
      char nameCopy[kMaxNameLength];
      if (Inside(m, name)) {
        memcpy(nameCopy, name, nameLength);
        name = nameCopy;
      }
      return AddField(m, name, nameLength, type, size, fixed && size > 0, fill);
    }
    if (found->type != type) return B_BAD_TYPE;
    if (found->count == UINT32_MAX) return B_NO_MEMORY;
    const uint32 fieldEnd = found->offset + found->size;
    if (found->itemSize > 0) {
      if (size != found->itemSize) return B_BAD_VALUE;
      const uint64 used = uint64(found->count) * found->itemSize;
      const uint32 at = ValuesOffset(*found) + static_cast<uint32>(used);
      const uint64 grow = Pad8(used + size) - Pad8(used);
      status_t status = Reserve(m, Size(m) + grow);
      if (status != B_OK) return status;
      const uint32 oldPadding = fieldEnd - at;
      const uint32 written = static_cast<uint32>(Pad8(used + size) - used);
      uint8* place = Splice(m, at, oldPadding, written);
      fill(place);
      Zero(place + size, written - size);
      Grown(m, index, fieldEnd, static_cast<int64>(grow));
      return B_OK;
    }
    const uint32 block = Pad8(4 + size);
    status_t status = Reserve(m, uint64(Size(m)) + block);
    if (status != B_OK) return status;
    uint8* place = Splice(m, fieldEnd, 0, block);
    StoreU32(place, size);
    fill(place + 4);
    Zero(place + 4 + size, block - 4 - size);
    Grown(m, index, fieldEnd, block);
    return B_OK;
  }

  // After a value was added to field `index`, whose old end was `oldEnd`.
  static void Grown(BMessage& m, uint32 index, uint32 oldEnd, int64 delta) {
    ShiftOffsets(m, oldEnd, delta);
    Entry* entry = EntryAt(m, index);
    entry->count++;
    entry->size = static_cast<uint32>(entry->size + delta);
  }

  template <typename Fill>
  static status_t AddField(BMessage& m, const char* name, uint32 nameLength, type_code type,
                           uint32 size, bool fixed, Fill fill) {
    const uint32 valuesSize = fixed ? Pad8(size) : Pad8(4 + size);
    const uint32 fieldSize = Pad8(nameLength) + valuesSize;
    status_t status = Reserve(m, uint64(Size(m)) + fieldSize + kEntrySize);
    if (status != B_OK) return status;
    const uint32 at = Size(m) - Count(m) * kEntrySize;
    uint8* place = Splice(m, at, 0, fieldSize);
    memcpy(place, name, nameLength);
    Zero(place + nameLength, Pad8(nameLength) - nameLength);
    place += Pad8(nameLength);
    if (!fixed) {
      StoreU32(place, size);
      place += 4;
    }
    fill(place);
    Zero(place + size, static_cast<uint32>(m.fBuffer + at + fieldSize - place) - size);
    Splice(m, Size(m), 0, kEntrySize);
    MutableHeader(m)->fieldCount++;
    *EntryAt(m, Count(m) - 1) = {type, 1, at, fieldSize, fixed ? size : 0, nameLength};
    return B_OK;
  }

  // Overwrites value `index` with `size` bytes written by `fill`.
  template <typename Fill>
  static status_t Replace(BMessage& m, const char* name, type_code type, int32 index, uint32 size,
                          Fill fill) {
    uint32 field;
    const Entry* found = Find(m, name, &field);
    if (found == nullptr) return name == nullptr ? B_BAD_VALUE : B_NAME_NOT_FOUND;
    if (found->type != type) return B_BAD_TYPE;
    if (index < 0 || static_cast<uint32>(index) >= found->count) return B_BAD_INDEX;
    if (size > kMaxSize) return B_NO_MEMORY;
    if (found->itemSize > 0 && size != found->itemSize) return B_BAD_VALUE;
    status_t owned = Own(m);
    if (owned != B_OK) return owned;
    found = EntryAt(m, field);
    const uint8* value;
    uint32 oldSize;
    ValueAt(m.fBuffer, *found, index, &value, &oldSize);
    if (found->itemSize > 0) {
      fill(const_cast<uint8*>(value));
      Stamp(m);
      return B_OK;
    }
    const uint32 at = static_cast<uint32>(value - m.fBuffer) - 4;
    const uint32 oldBlock = Pad8(4 + oldSize);
    const uint32 newBlock = Pad8(4 + size);
    status_t status = Reserve(m, uint64(Size(m)) + newBlock);
    if (status != B_OK) return status;
    uint8* place = Splice(m, at, oldBlock, newBlock);
    StoreU32(place, size);
    fill(place + 4);
    Zero(place + 4 + size, newBlock - 4 - size);
    const int64 delta = int64(newBlock) - oldBlock;
    ShiftOffsets(m, at + oldBlock, delta);
    Entry* entry = EntryAt(m, field);
    entry->size = static_cast<uint32>(entry->size + delta);
    return B_OK;
  }

  static status_t RemoveValue(BMessage& m, const char* name, int32 index) {
    uint32 field;
    const Entry* found = Find(m, name, &field);
    if (found == nullptr) return name == nullptr ? B_BAD_VALUE : B_NAME_NOT_FOUND;
    if (index < 0 || static_cast<uint32>(index) >= found->count) return B_BAD_INDEX;
    if (found->count == 1) return RemoveField(m, field);
    status_t owned = Own(m);
    if (owned != B_OK) return owned;
    found = EntryAt(m, field);
    const uint32 fieldEnd = found->offset + found->size;
    int64 delta;
    if (found->itemSize > 0) {
      const uint32 item = found->itemSize;
      const uint32 used = found->count * item;
      uint8* values = m.fBuffer + ValuesOffset(*found);
      memmove(values + index * item, values + (index + 1) * item, used - (index + 1) * item);
      const uint32 at = ValuesOffset(*found) + used - item;
      const uint32 padding = Pad8(used - item) - (used - item);
      uint8* place = Splice(m, at, fieldEnd - at, padding);
      Zero(place, padding);
      delta = int64(Pad8(used - item)) - Pad8(used);
    } else {
      const uint8* value;
      uint32 size;
      ValueAt(m.fBuffer, *found, index, &value, &size);
      const uint32 at = static_cast<uint32>(value - m.fBuffer) - 4;
      const uint32 block = Pad8(4 + size);
      Splice(m, at, block, 0);
      delta = -int64(block);
    }
    ShiftOffsets(m, fieldEnd, delta);
    Entry* entry = EntryAt(m, field);
    entry->count--;
    entry->size = static_cast<uint32>(entry->size + delta);
    return B_OK;
  }

  static status_t RemoveField(BMessage& m, uint32 field) {
    status_t owned = Own(m);
    if (owned != B_OK) return owned;
    const Entry entry = *EntryAt(m, field);
    Splice(m, entry.offset, entry.size, 0);
    ShiftOffsets(m, entry.offset + entry.size, -int64(entry.size));
    const uint32 directory = Size(m) - Count(m) * kEntrySize;
    Splice(m, directory + field * kEntrySize, kEntrySize, 0);
    MutableHeader(m)->fieldCount--;
    return B_OK;
  }

  // Replaces `m` with a copy of `size` bytes of a valid native message.
  static status_t CopyFrom(BMessage& m, const uint8* message, uint32 size) {
    // A small copy gets room for the few fields a hop adds ("knCID" and the
    // like), which would otherwise grow it at once.
    const uint32 capacity = size < kShareFrom ? (size + kCopyRoom + 63) & ~63u : size;
    Storage storage(capacity);
    if (storage.Failed()) return B_NO_MEMORY;
    memcpy(storage.Data(), message, size);
    m.what = HeaderOf(storage.Data())->what;
    storage.HandTo(m);
    return B_OK;
  }

  // Makes `m` hold the valid native message of `size` bytes at `message`,
  // which lies in the storage of `source`: shared when large, else copied.
  static status_t CopyFrom(BMessage& m, const BMessage& source, const uint8* message, uint32 size) {
    if (size < kShareFrom) return CopyFrom(m, message, size);
    Share(m, source.fBlock, message, size);
    m.what = HeaderOf(message)->what;
    return B_OK;
  }

  // Writes the flattened form of `m`, which takes Size(m) bytes.
  static void FlattenTo(const BMessage& m, uint8* destination) {
    if (m.fBuffer != nullptr) {
      memcpy(destination, m.fBuffer, Size(m));
    } else {
      const Header empty = {kMagic, kHeaderSize, 0, 0};
      memcpy(destination, &empty, sizeof(empty));
    }
    StoreU32(destination + offsetof(Header, what), m.what);
  }

  static status_t Fail(BMessage& m, status_t status) {
    Release(m);
    m.what = 0;
    return status;
  }

  static status_t FindFixed(const BMessage& m, const char* name, type_code type, int32 index,
                            void* value, size_t width) {
    const void* data;
    ssize_t size;
    status_t status = m.FindData(name, type, index, &data, &size);
    if (status != B_OK) return status;
    if (static_cast<size_t>(size) != width) return B_BAD_TYPE;
    memcpy(value, data, width);
    return B_OK;
  }

  static status_t AddFixed(BMessage& m, const char* name, type_code type, const void* value,
                           uint32 width) {
    return Add(m, name, type, width, true,
               [value, width](uint8* place) { memcpy(place, value, width); });
  }

  static status_t ReplaceFixed(BMessage& m, const char* name, type_code type, int32 index,
                               const void* value, uint32 width) {
    return Replace(m, name, type, index, width,
                   [value, width](uint8* place) { memcpy(place, value, width); });
  }

  // Where AddData and ReplaceData take their bytes from. Message-typed bytes
  // from outside are checked and brought to native order in a private copy;
  // the message's own bytes (a value found in it) are copied too, since the
  // edit that stores them moves them.
  static status_t Source(const BMessage& m, type_code type, const void* data, ssize_t numBytes,
                         Scratch& copy, const void** source) {
    if (numBytes < 0 || (data == nullptr && numBytes > 0)) return B_BAD_VALUE;
    if (static_cast<uint64>(numBytes) > kMaxSize) return B_NO_MEMORY;
    *source = data;
    if (type != B_MESSAGE_TYPE && !Inside(m, data)) return B_OK;
    if (!copy.CopyOf(data, static_cast<size_t>(numBytes))) return B_NO_MEMORY;
    *source = copy.Data();
    if (type == B_MESSAGE_TYPE) return Normalize(copy.Data(), static_cast<uint32>(numBytes), 1);
    return B_OK;
  }

  // The nesting a message brings along when it is stored inside another.
  static bool MayNest(const BMessage& m) {
    return m.fBuffer == nullptr || NestingDepth(m.fBuffer) < kMaxDepth;
  }

  static status_t Flat(const BFlattenable* object, Scratch& flat, ssize_t* size) {
    if (object == nullptr) return B_BAD_VALUE;
    *size = object->FlattenedSize();
    if (*size < 0) return static_cast<status_t>(*size);
    if (static_cast<uint64>(*size) > kMaxSize) return B_NO_MEMORY;
    if (!flat.Allocate(static_cast<size_t>(*size))) return B_NO_MEMORY;
    return object->Flatten(flat.Data(), *size);
  }
};

// --- Construction --------------------------------------------------------------

BMessage::BMessage() : what(0), fBuffer(nullptr), fCapacity(0), fBlock(nullptr) {}

BMessage::BMessage(uint32 what) : what(what), fBuffer(nullptr), fCapacity(0), fBlock(nullptr) {}

BMessage::BMessage(const BMessage& other)
    : what(other.what), fBuffer(nullptr), fCapacity(0), fBlock(nullptr) {
  if (Access::Count(other) > 0) Access::CopyFrom(*this, other, other.fBuffer, Access::Size(other));
  what = other.what;
  Access::Stamp(*this);
}

BMessage::BMessage(BMessage&& other) noexcept
    : what(other.what), fBuffer(other.fBuffer), fCapacity(other.fCapacity), fBlock(other.fBlock) {
  other.fBuffer = nullptr;
  other.fCapacity = 0;
  other.fBlock = nullptr;
}

BMessage::~BMessage() { Access::Release(*this); }

BMessage& BMessage::operator=(const BMessage& other) {
  if (this == &other) return *this;
  const uint32 size = Access::Size(other);
  if (Access::Count(other) == 0) {
    MakeEmpty();
  } else if (size < kShareFrom && size <= fCapacity && !Access::Shared(*this)) {
    memcpy(fBuffer, other.fBuffer, size);
  } else if (fBuffer != other.fBuffer) {
    Access::CopyFrom(*this, other, other.fBuffer, size);
  }
  what = other.what;
  Access::Stamp(*this);
  return *this;
}

BMessage& BMessage::operator=(BMessage&& other) noexcept {
  if (this == &other) return *this;
  Access::Release(*this);
  what = other.what;
  fBuffer = other.fBuffer;
  fCapacity = other.fCapacity;
  fBlock = other.fBlock;
  other.fBuffer = nullptr;
  other.fCapacity = 0;
  other.fBlock = nullptr;
  return *this;
}

status_t BMessage::MakeEmpty() {
  if (fBuffer == nullptr) return B_OK;
  // A big or shared block is given back; a small one stays for the next
  // fields.
  if (fCapacity >= kKeptCapacity || Access::Shared(*this)) {
    Access::Release(*this);
    return B_OK;
  }
  Header* header = Access::MutableHeader(*this);
  header->size = kHeaderSize;
  header->fieldCount = 0;
  return B_OK;
}

bool BMessage::IsEmpty() const { return Access::Count(*this) == 0; }

// --- Field information -----------------------------------------------------------

status_t BMessage::GetInfo(const char* name, type_code* type, int32* count) const {
  if (name == nullptr) return B_BAD_VALUE;
  const Entry* entry = Access::Find(*this, name);
  if (entry == nullptr) return B_NAME_NOT_FOUND;
  if (type != nullptr) *type = entry->type;
  if (count != nullptr) *count = static_cast<int32>(entry->count);
  return B_OK;
}

status_t BMessage::GetInfo(type_code type, int32 index, const char** name, type_code* typeFound,
                           int32* countFound) const {
  if (index < 0) return B_BAD_INDEX;
  const uint32 count = Access::Count(*this);
  // Any type starts at the index-th entry itself, so that a walk over every
  // field takes one step per field.
  if (type == B_ANY_TYPE && static_cast<uint32>(index) >= count) return B_BAD_INDEX;
  int32 matched = type == B_ANY_TYPE ? index : 0;
  for (uint32 i = type == B_ANY_TYPE ? static_cast<uint32>(index) : 0; i < count; i++) {
    const Entry& entry = Access::Entries(*this)[i];
    if (type != B_ANY_TYPE && entry.type != type) continue;
    if (matched++ < index) continue;
    if (name != nullptr) *name = reinterpret_cast<const char*>(fBuffer + entry.offset);
    if (typeFound != nullptr) *typeFound = entry.type;
    if (countFound != nullptr) *countFound = static_cast<int32>(entry.count);
    return B_OK;
  }
  return type != B_ANY_TYPE && matched == 0 ? B_BAD_TYPE : B_BAD_INDEX;
}

status_t BMessage::GetInfo(type_code type, int32 index, char** name, type_code* typeFound,
                           int32* countFound) const {
  const char* found;
  status_t status = GetInfo(type, index, &found, typeFound, countFound);
  if (status == B_OK && name != nullptr) *name = const_cast<char*>(found);
  return status;
}

int32 BMessage::CountNames(type_code type) const {
  const uint32 count = Access::Count(*this);
  int32 matched = 0;
  for (uint32 i = 0; i < count; i++)
    if (type == B_ANY_TYPE || Access::Entries(*this)[i].type == type) matched++;
  return matched;
}

bool BMessage::HasField(const char* name, type_code type) const {
  const Entry* entry = Access::Find(*this, name);
  return entry != nullptr && (type == B_ANY_TYPE || entry->type == type);
}

// --- Adding --------------------------------------------------------------------

status_t BMessage::AddData(const char* name, type_code type, const void* data, ssize_t numBytes,
                           bool isFixedSize, int32) {
  Scratch copy;
  const void* source;
  status_t status = Access::Source(*this, type, data, numBytes, copy, &source);
  if (status != B_OK) return status;
  const uint32 size = static_cast<uint32>(numBytes);
  return Access::Add(*this, name, type, size, isFixedSize, [source, size](uint8* place) {
    if (size > 0) memcpy(place, source, size);
  });
}

status_t BMessage::AddDataToFill(const char* name, type_code type, ssize_t numBytes, void** place,
                                 bool isFixedSize) {
  if (place == nullptr || numBytes < 0) return B_BAD_VALUE;
  if (type == B_MESSAGE_TYPE) return B_BAD_TYPE;
  if (static_cast<uint64>(numBytes) > kMaxSize) return B_NO_MEMORY;
  uint8* at = nullptr;
  status_t status = Access::Add(*this, name, type, static_cast<uint32>(numBytes), isFixedSize,
                                [&at](uint8* destination) { at = destination; });
  if (status == B_OK) *place = at;
  return status;
}

status_t BMessage::AddInt8(const char* name, int8 value) {
  return Access::AddFixed(*this, name, B_INT8_TYPE, &value, sizeof(value));
}

status_t BMessage::AddInt16(const char* name, int16 value) {
  return Access::AddFixed(*this, name, B_INT16_TYPE, &value, sizeof(value));
}

status_t BMessage::AddInt32(const char* name, int32 value) {
  return Access::AddFixed(*this, name, B_INT32_TYPE, &value, sizeof(value));
}

status_t BMessage::AddInt64(const char* name, int64 value) {
  return Access::AddFixed(*this, name, B_INT64_TYPE, &value, sizeof(value));
}

status_t BMessage::AddBool(const char* name, bool value) {
  const uint8 byte = value ? 1 : 0;
  return Access::AddFixed(*this, name, B_BOOL_TYPE, &byte, sizeof(byte));
}

status_t BMessage::AddFloat(const char* name, float value) {
  return Access::AddFixed(*this, name, B_FLOAT_TYPE, &value, sizeof(value));
}

status_t BMessage::AddDouble(const char* name, double value) {
  return Access::AddFixed(*this, name, B_DOUBLE_TYPE, &value, sizeof(value));
}

status_t BMessage::AddString(const char* name, const char* string) {
  if (string == nullptr) return B_BAD_VALUE;
  return AddData(name, B_STRING_TYPE, string, static_cast<ssize_t>(strlen(string) + 1), false);
}

status_t BMessage::AddPointer(const char* name, const void* pointer) {
  return Access::AddFixed(*this, name, B_POINTER_TYPE, &pointer, sizeof(pointer));
}

status_t BMessage::AddMessage(const char* name, const BMessage* message) {
  if (message == nullptr) return B_BAD_VALUE;
  if (message == this) {
    const BMessage copy(*this);
    return AddMessage(name, &copy);
  }
  if (!Access::MayNest(*message)) return B_BAD_VALUE;
  return Access::Add(*this, name, B_MESSAGE_TYPE, Access::Size(*message), false,
                     [message](uint8* place) { Access::FlattenTo(*message, place); });
}

status_t BMessage::AddFlat(const char* name, const BFlattenable* object, int32 count) {
  Scratch flat;
  ssize_t size;
  status_t status = Access::Flat(object, flat, &size);
  if (status != B_OK) return status;
  return AddData(name, object->TypeCode(), flat.Data(), size, object->IsFixedSize(), count);
}

status_t BMessage::AddRect(const char* name, const BRect& rect) {
  return Access::AddFixed(*this, name, B_RECT_TYPE, &rect, sizeof(rect));
}

status_t BMessage::AddPoint(const char* name, const BPoint& point) {
  return Access::AddFixed(*this, name, B_POINT_TYPE, &point, sizeof(point));
}

// --- Removing ------------------------------------------------------------------

status_t BMessage::RemoveData(const char* name, int32 index) {
  return Access::RemoveValue(*this, name, index);
}

status_t BMessage::RemoveName(const char* name) {
  if (name == nullptr) return B_BAD_VALUE;
  uint32 field;
  if (Access::Find(*this, name, &field) == nullptr) return B_NAME_NOT_FOUND;
  return Access::RemoveField(*this, field);
}

// --- Finding -------------------------------------------------------------------

status_t BMessage::FindData(const char* name, type_code type, int32 index, const void** data,
                            ssize_t* numBytes) const {
  if (name == nullptr || data == nullptr) return B_BAD_VALUE;
  const Entry* entry = Access::Find(*this, name);
  if (entry == nullptr) return B_NAME_NOT_FOUND;
  if (type != B_ANY_TYPE && entry->type != type) return B_BAD_TYPE;
  if (index < 0 || static_cast<uint32>(index) >= entry->count) return B_BAD_INDEX;
  const uint8* value;
  uint32 size;
  ValueAt(fBuffer, *entry, index, &value, &size);
  *data = value;
  if (numBytes != nullptr) *numBytes = size;
  return B_OK;
}

status_t BMessage::FindData(const char* name, type_code type, const void** data,
                            ssize_t* numBytes) const {
  return FindData(name, type, 0, data, numBytes);
}

status_t BMessage::FindInt8(const char* name, int8* value) const {
  return FindInt8(name, 0, value);
}
status_t BMessage::FindInt8(const char* name, int32 index, int8* value) const {
  return Access::FindFixed(*this, name, B_INT8_TYPE, index, value, sizeof(*value));
}

status_t BMessage::FindInt16(const char* name, int16* value) const {
  return FindInt16(name, 0, value);
}
status_t BMessage::FindInt16(const char* name, int32 index, int16* value) const {
  return Access::FindFixed(*this, name, B_INT16_TYPE, index, value, sizeof(*value));
}

status_t BMessage::FindInt32(const char* name, int32* value) const {
  return FindInt32(name, 0, value);
}
status_t BMessage::FindInt32(const char* name, int32 index, int32* value) const {
  return Access::FindFixed(*this, name, B_INT32_TYPE, index, value, sizeof(*value));
}

status_t BMessage::FindInt64(const char* name, int64* value) const {
  return FindInt64(name, 0, value);
}
status_t BMessage::FindInt64(const char* name, int32 index, int64* value) const {
  return Access::FindFixed(*this, name, B_INT64_TYPE, index, value, sizeof(*value));
}

status_t BMessage::FindBool(const char* name, bool* value) const {
  return FindBool(name, 0, value);
}
status_t BMessage::FindBool(const char* name, int32 index, bool* value) const {
  uint8 byte;
  status_t status = Access::FindFixed(*this, name, B_BOOL_TYPE, index, &byte, sizeof(byte));
  if (status == B_OK) *value = byte != 0;
  return status;
}

status_t BMessage::FindFloat(const char* name, float* value) const {
  return FindFloat(name, 0, value);
}
status_t BMessage::FindFloat(const char* name, int32 index, float* value) const {
  return Access::FindFixed(*this, name, B_FLOAT_TYPE, index, value, sizeof(*value));
}

status_t BMessage::FindDouble(const char* name, double* value) const {
  return FindDouble(name, 0, value);
}
status_t BMessage::FindDouble(const char* name, int32 index, double* value) const {
  return Access::FindFixed(*this, name, B_DOUBLE_TYPE, index, value, sizeof(*value));
}

status_t BMessage::FindString(const char* name, const char** string) const {
  return FindString(name, 0, string);
}

status_t BMessage::FindString(const char* name, int32 index, const char** string) const {
  if (string == nullptr) return B_BAD_VALUE;
  const void* data;
  ssize_t size;
  status_t status = FindData(name, B_STRING_TYPE, index, &data, &size);
  if (status != B_OK) return status;
  if (size == 0 || static_cast<const char*>(data)[size - 1] != '\0') return B_BAD_DATA;
  *string = static_cast<const char*>(data);
  return B_OK;
}

const char* BMessage::FindString(const char* name, int32 index) const {
  const char* string = nullptr;
  return FindString(name, index, &string) == B_OK ? string : nullptr;
}

status_t BMessage::FindPointer(const char* name, void** pointer) const {
  return FindPointer(name, 0, pointer);
}
status_t BMessage::FindPointer(const char* name, int32 index, void** pointer) const {
  return Access::FindFixed(*this, name, B_POINTER_TYPE, index, pointer, sizeof(*pointer));
}

status_t BMessage::FindMessage(const char* name, BMessage* message) const {
  return FindMessage(name, 0, message);
}

status_t BMessage::FindMessage(const char* name, int32 index, BMessage* message) const {
  if (message == nullptr) return B_BAD_VALUE;
  const void* data;
  ssize_t size;
  status_t status = FindData(name, B_MESSAGE_TYPE, index, &data, &size);
  if (status != B_OK) return status;
  // Stored messages were checked and converted when they came in.
  return Access::CopyFrom(*message, *this, static_cast<const uint8*>(data),
                          static_cast<uint32>(size));
}

status_t BMessage::FindFlat(const char* name, BFlattenable* object) const {
  return FindFlat(name, 0, object);
}

status_t BMessage::FindFlat(const char* name, int32 index, BFlattenable* object) const {
  if (object == nullptr || name == nullptr) return B_BAD_VALUE;
  const Entry* entry = Access::Find(*this, name);
  if (entry == nullptr) return B_NAME_NOT_FOUND;
  if (!object->AllowsTypeCode(entry->type)) return B_BAD_TYPE;
  const void* data;
  ssize_t size;
  status_t status = FindData(name, entry->type, index, &data, &size);
  if (status != B_OK) return status;
  return object->Unflatten(entry->type, data, size);
}

status_t BMessage::FindRect(const char* name, BRect* rect) const { return FindRect(name, 0, rect); }
status_t BMessage::FindRect(const char* name, int32 index, BRect* rect) const {
  return Access::FindFixed(*this, name, B_RECT_TYPE, index, rect, sizeof(*rect));
}

status_t BMessage::FindPoint(const char* name, BPoint* point) const {
  return FindPoint(name, 0, point);
}
status_t BMessage::FindPoint(const char* name, int32 index, BPoint* point) const {
  return Access::FindFixed(*this, name, B_POINT_TYPE, index, point, sizeof(*point));
}

// --- Replacing -----------------------------------------------------------------

status_t BMessage::ReplaceData(const char* name, type_code type, const void* data,
                               ssize_t numBytes) {
  return ReplaceData(name, type, 0, data, numBytes);
}

status_t BMessage::ReplaceData(const char* name, type_code type, int32 index, const void* data,
                               ssize_t numBytes) {
  Scratch copy;
  const void* source;
  status_t status = Access::Source(*this, type, data, numBytes, copy, &source);
  if (status != B_OK) return status;
  const uint32 size = static_cast<uint32>(numBytes);
  return Access::Replace(*this, name, type, index, size, [source, size](uint8* place) {
    if (size > 0) memmove(place, source, size);
  });
}

status_t BMessage::ReplaceInt8(const char* name, int8 value) { return ReplaceInt8(name, 0, value); }
status_t BMessage::ReplaceInt8(const char* name, int32 index, int8 value) {
  return Access::ReplaceFixed(*this, name, B_INT8_TYPE, index, &value, sizeof(value));
}

status_t BMessage::ReplaceInt16(const char* name, int16 value) {
  return ReplaceInt16(name, 0, value);
}
status_t BMessage::ReplaceInt16(const char* name, int32 index, int16 value) {
  return Access::ReplaceFixed(*this, name, B_INT16_TYPE, index, &value, sizeof(value));
}

status_t BMessage::ReplaceInt32(const char* name, int32 value) {
  return ReplaceInt32(name, 0, value);
}
status_t BMessage::ReplaceInt32(const char* name, int32 index, int32 value) {
  return Access::ReplaceFixed(*this, name, B_INT32_TYPE, index, &value, sizeof(value));
}

status_t BMessage::ReplaceInt64(const char* name, int64 value) {
  return ReplaceInt64(name, 0, value);
}
status_t BMessage::ReplaceInt64(const char* name, int32 index, int64 value) {
  return Access::ReplaceFixed(*this, name, B_INT64_TYPE, index, &value, sizeof(value));
}

status_t BMessage::ReplaceBool(const char* name, bool value) { return ReplaceBool(name, 0, value); }
status_t BMessage::ReplaceBool(const char* name, int32 index, bool value) {
  const uint8 byte = value ? 1 : 0;
  return Access::ReplaceFixed(*this, name, B_BOOL_TYPE, index, &byte, sizeof(byte));
}

status_t BMessage::ReplaceFloat(const char* name, float value) {
  return ReplaceFloat(name, 0, value);
}
status_t BMessage::ReplaceFloat(const char* name, int32 index, float value) {
  return Access::ReplaceFixed(*this, name, B_FLOAT_TYPE, index, &value, sizeof(value));
}

status_t BMessage::ReplaceDouble(const char* name, double value) {
  return ReplaceDouble(name, 0, value);
}
status_t BMessage::ReplaceDouble(const char* name, int32 index, double value) {
  return Access::ReplaceFixed(*this, name, B_DOUBLE_TYPE, index, &value, sizeof(value));
}

status_t BMessage::ReplaceString(const char* name, const char* string) {
  return ReplaceString(name, 0, string);
}
status_t BMessage::ReplaceString(const char* name, int32 index, const char* string) {
  if (string == nullptr) return B_BAD_VALUE;
  return ReplaceData(name, B_STRING_TYPE, index, string, static_cast<ssize_t>(strlen(string) + 1));
}

status_t BMessage::ReplacePointer(const char* name, const void* pointer) {
  return ReplacePointer(name, 0, pointer);
}
status_t BMessage::ReplacePointer(const char* name, int32 index, const void* pointer) {
  return Access::ReplaceFixed(*this, name, B_POINTER_TYPE, index, &pointer, sizeof(pointer));
}

status_t BMessage::ReplaceMessage(const char* name, const BMessage* message) {
  return ReplaceMessage(name, 0, message);
}

status_t BMessage::ReplaceMessage(const char* name, int32 index, const BMessage* message) {
  if (message == nullptr) return B_BAD_VALUE;
  if (message == this) {
    const BMessage copy(*this);
    return ReplaceMessage(name, index, &copy);
  }
  if (!Access::MayNest(*message)) return B_BAD_VALUE;
  return Access::Replace(*this, name, B_MESSAGE_TYPE, index, Access::Size(*message),
                         [message](uint8* place) { Access::FlattenTo(*message, place); });
}

status_t BMessage::ReplaceFlat(const char* name, const BFlattenable* object) {
  return ReplaceFlat(name, 0, object);
}

status_t BMessage::ReplaceFlat(const char* name, int32 index, const BFlattenable* object) {
  Scratch flat;
  ssize_t size;
  status_t status = Access::Flat(object, flat, &size);
  if (status != B_OK) return status;
  return ReplaceData(name, object->TypeCode(), index, flat.Data(), size);
}

status_t BMessage::ReplaceRect(const char* name, const BRect& rect) {
  return ReplaceRect(name, 0, rect);
}
status_t BMessage::ReplaceRect(const char* name, int32 index, const BRect& rect) {
  return Access::ReplaceFixed(*this, name, B_RECT_TYPE, index, &rect, sizeof(rect));
}

status_t BMessage::ReplacePoint(const char* name, const BPoint& point) {
  return ReplacePoint(name, 0, point);
}
status_t BMessage::ReplacePoint(const char* name, int32 index, const BPoint& point) {
  return Access::ReplaceFixed(*this, name, B_POINT_TYPE, index, &point, sizeof(point));
}

// --- Has -----------------------------------------------------------------------

bool BMessage::HasData(const char* name, type_code type, int32 index) const {
  const Entry* entry = Access::Find(*this, name);
  return entry != nullptr && (type == B_ANY_TYPE || entry->type == type) && index >= 0 &&
         static_cast<uint32>(index) < entry->count;
}

bool BMessage::HasInt8(const char* name, int32 index) const {
  return HasData(name, B_INT8_TYPE, index);
}
bool BMessage::HasInt16(const char* name, int32 index) const {
  return HasData(name, B_INT16_TYPE, index);
}
bool BMessage::HasInt32(const char* name, int32 index) const {
  return HasData(name, B_INT32_TYPE, index);
}
bool BMessage::HasInt64(const char* name, int32 index) const {
  return HasData(name, B_INT64_TYPE, index);
}
bool BMessage::HasBool(const char* name, int32 index) const {
  return HasData(name, B_BOOL_TYPE, index);
}
bool BMessage::HasFloat(const char* name, int32 index) const {
  return HasData(name, B_FLOAT_TYPE, index);
}
bool BMessage::HasDouble(const char* name, int32 index) const {
  return HasData(name, B_DOUBLE_TYPE, index);
}
bool BMessage::HasString(const char* name, int32 index) const {
  return HasData(name, B_STRING_TYPE, index);
}
bool BMessage::HasPointer(const char* name, int32 index) const {
  return HasData(name, B_POINTER_TYPE, index);
}
bool BMessage::HasMessage(const char* name, int32 index) const {
  return HasData(name, B_MESSAGE_TYPE, index);
}
bool BMessage::HasFlat(const char* name, const BFlattenable* object) const {
  return HasFlat(name, 0, object);
}
bool BMessage::HasFlat(const char* name, int32 index, const BFlattenable* object) const {
  const Entry* entry = Access::Find(*this, name);
  return object != nullptr && entry != nullptr && object->AllowsTypeCode(entry->type) &&
         index >= 0 && static_cast<uint32>(index) < entry->count;
}
bool BMessage::HasRect(const char* name, int32 index) const {
  return HasData(name, B_RECT_TYPE, index);
}
bool BMessage::HasPoint(const char* name, int32 index) const {
  return HasData(name, B_POINT_TYPE, index);
}

// --- Flattening ----------------------------------------------------------------

ssize_t BMessage::FlattenedSize() const { return Access::Size(*this); }

status_t BMessage::Flatten(char* buffer, ssize_t size) const {
  if (buffer == nullptr || size < FlattenedSize()) return B_BAD_VALUE;
  Access::FlattenTo(*this, reinterpret_cast<uint8*>(buffer));
  return B_OK;
}

status_t BMessage::Flatten(BDataIO* stream, ssize_t* size) const {
  if (stream == nullptr) return B_BAD_VALUE;
  // One write per message: a message split over several writes would leave
  // a socket in pieces.
  const uint32 total = Access::Size(*this);
  status_t status;
  if (fBuffer != nullptr && HeaderOf(fBuffer)->what == what) {
    status = stream->WriteExactly(fBuffer, total);
  } else if (total <= kOneWriteSize) {
    alignas(8) uint8 flat[kOneWriteSize];
    Access::FlattenTo(*this, flat);
    status = stream->WriteExactly(flat, total);
  } else {
    // `what` changed since the last edit: the block's header is stale.
    Access::Storage flat(total);
    if (flat.Failed()) return B_NO_MEMORY;
    Access::FlattenTo(*this, flat.Data());
    status = stream->WriteExactly(flat.Data(), total);
  }
  if (status == B_OK && size != nullptr) *size = total;
  return status;
}

status_t BMessage::Unflatten(const char* buffer, ssize_t size) {
  uint32 declared;
  if (buffer == nullptr || size < static_cast<ssize_t>(kHeaderSize) ||
      !DeclaredSize(reinterpret_cast<const uint8*>(buffer), &declared) ||
      static_cast<uint64>(declared) > static_cast<uint64>(size))
    return Access::Fail(*this, B_BAD_VALUE);
  Access::Storage copy(uint64(declared) + kStampRoom);
  if (copy.Failed()) return Access::Fail(*this, B_NO_MEMORY);
  memcpy(copy.Data(), buffer, declared);
  status_t status = Normalize(copy.Data(), declared, 0);
  if (status != B_OK) return Access::Fail(*this, status);
  what = HeaderOf(copy.Data())->what;
  copy.HandTo(*this);
  return B_OK;
}

status_t BMessage::Unflatten(BDataIO* stream) {
  if (stream == nullptr) return Access::Fail(*this, B_BAD_VALUE);
  alignas(8) uint8 header[kHeaderSize];
  ssize_t got = stream->Read(header, sizeof(header));
  if (got < 0) return Access::Fail(*this, static_cast<status_t>(got));
  if (got != static_cast<ssize_t>(sizeof(header))) return Access::Fail(*this, B_BAD_DATA);
  uint32 declared;
  if (!DeclaredSize(header, &declared)) return Access::Fail(*this, B_BAD_VALUE);

  // The bytes go straight where the message keeps them. Only what is written
  // of a large block takes memory, and a first piece is read before the rest
  // is asked for, so a size that no bytes back costs little.
  Access::Storage storage(uint64(declared) + kStampRoom);
  if (storage.Failed()) return Access::Fail(*this, B_NO_MEMORY);
  uint8* bytes = storage.Data();
  memcpy(bytes, header, sizeof(header));
  uint32 have = kHeaderSize;
  for (uint32 piece = kFirstReadChunk; have < declared; piece = declared) {
    const uint32 wanted = (declared < piece ? declared : piece) - have;
    got = stream->Read(bytes + have, wanted);
    if (got < 0) return Access::Fail(*this, static_cast<status_t>(got));
    if (got != static_cast<ssize_t>(wanted)) return Access::Fail(*this, B_BAD_DATA);
    have += wanted;
  }
  status_t status = Normalize(bytes, declared, 0);
  if (status != B_OK) return Access::Fail(*this, status);
  what = HeaderOf(bytes)->what;
  storage.HandTo(*this);
  return B_OK;
}
