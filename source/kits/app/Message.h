// BMessage: a what-code and named fields, each holding one or more values of
// one type. The carrier of every command, reply, archive and wire message.
// A message belongs to one thread at a time; hand it over, or hand a copy.
// Finds leave their output untouched on failure.
#ifndef _MESSAGE_H
#define _MESSAGE_H

#include <SupportDefs.h>
#include <sys/types.h>

class BDataIO;
class BFlattenable;
class BRect;
class BPoint;

// Codes the kits themselves define.
enum : uint32 {
  B_QUIT_REQUESTED = B_MAKE_TYPE_CODE('_', 'Q', 'R', 'Q'),
  B_NO_REPLY = B_MAKE_TYPE_CODE('_', 'N', 'R', 'P'),
  B_MESSAGE_NOT_UNDERSTOOD = B_MAKE_TYPE_CODE('_', 'N', 'U', 'N'),
};

class BMessage {
 public:
  uint32 what;

  BMessage();
  explicit BMessage(uint32 what);
  // A copy of a large message shares its bytes with the original until
  // either of them changes; copies are independent all the same.
  BMessage(const BMessage& other);
  // Takes the other's fields without copying them; the other is left empty.
  BMessage(BMessage&& other) noexcept;
  virtual ~BMessage();

  BMessage& operator=(const BMessage& other);
  BMessage& operator=(BMessage&& other) noexcept;

  // Removes every field; `what` stays.
  status_t MakeEmpty();
  bool IsEmpty() const;

  // --- Field information -------------------------------------------------
  // Type and count of the named field; B_NAME_NOT_FOUND when absent.
  status_t GetInfo(const char* name, type_code* type, int32* count = nullptr) const;
  // The index-th field of `type` (B_ANY_TYPE for any), in the order fields
  // were added. B_BAD_TYPE when no field has that (specific) type, otherwise
  // B_BAD_INDEX past the last one. `name` points into the message and lives
  // until it changes.
  status_t GetInfo(type_code type, int32 index, char** name, type_code* typeFound,
                   int32* countFound = nullptr) const;
  status_t GetInfo(type_code type, int32 index, const char** name, type_code* typeFound,
                   int32* countFound = nullptr) const;
  int32 CountNames(type_code type) const;
  bool HasField(const char* name, type_code type = B_ANY_TYPE) const;

  // --- Adding --------------------------------------------------------------
  // A field holds values of one type: adding another type under an existing
  // name is B_BAD_TYPE. Names are non-empty C strings of at most 255 bytes
  // (else B_BAD_VALUE). Values of a fixed-size field all have the size of its
  // first one (else B_BAD_VALUE); `isFixedSize` counts only when a field is
  // created, and `count` is a hint that is not needed. Message-typed data
  // must be a whole flattened message (either byte order); nesting is limited
  // to 32 levels below the outermost message. A
  // message larger than 256 MiB is not built (B_NO_MEMORY).
  status_t AddData(const char* name, type_code type, const void* data, ssize_t numBytes,
                   bool isFixedSize = true, int32 count = 1);
  // Adds one value of `numBytes` bytes as AddData does, but leaves the
  // bytes for the caller to write at *place, before the message next changes
  // (until then they are unset): a large value read from elsewhere then
  // lands in the message without a copy on the way. Not for B_MESSAGE_TYPE,
  // whose values are checked as they are added (B_BAD_TYPE).
  status_t AddDataToFill(const char* name, type_code type, ssize_t numBytes, void** place,
                         bool isFixedSize = true);
  status_t AddInt8(const char* name, int8 value);
  status_t AddInt16(const char* name, int16 value);
  status_t AddInt32(const char* name, int32 value);
  status_t AddInt64(const char* name, int64 value);
  status_t AddBool(const char* name, bool value);
  status_t AddFloat(const char* name, float value);
  status_t AddDouble(const char* name, double value);
  status_t AddString(const char* name, const char* string);
  // A pointer means something only in the process that added it.
  status_t AddPointer(const char* name, const void* pointer);
  status_t AddMessage(const char* name, const BMessage* message);
  // Stores the object's flattened bytes under its TypeCode().
  status_t AddFlat(const char* name, const BFlattenable* object, int32 count = 1);
  status_t AddRect(const char* name, const BRect& rect);
  status_t AddPoint(const char* name, const BPoint& point);

  // --- Removing ------------------------------------------------------------
  status_t RemoveData(const char* name, int32 index = 0);  // one value
  status_t RemoveName(const char* name);                   // the whole field

  // --- Finding -------------------------------------------------------------
  // B_NAME_NOT_FOUND for a missing field, B_BAD_TYPE for another type (or
  // for a value whose size is not its type's), B_BAD_INDEX past the last
  // value, B_BAD_DATA for a string without its terminating zero. `data` and
  // strings point into the message and live until it changes.
  status_t FindData(const char* name, type_code type, int32 index, const void** data,
                    ssize_t* numBytes) const;
  status_t FindData(const char* name, type_code type, const void** data, ssize_t* numBytes) const;
  status_t FindInt8(const char* name, int8* value) const;
  status_t FindInt8(const char* name, int32 index, int8* value) const;
  status_t FindInt16(const char* name, int16* value) const;
  status_t FindInt16(const char* name, int32 index, int16* value) const;
  status_t FindInt32(const char* name, int32* value) const;
  status_t FindInt32(const char* name, int32 index, int32* value) const;
  status_t FindInt64(const char* name, int64* value) const;
  status_t FindInt64(const char* name, int32 index, int64* value) const;
  status_t FindBool(const char* name, bool* value) const;
  status_t FindBool(const char* name, int32 index, bool* value) const;
  status_t FindFloat(const char* name, float* value) const;
  status_t FindFloat(const char* name, int32 index, float* value) const;
  status_t FindDouble(const char* name, double* value) const;
  status_t FindDouble(const char* name, int32 index, double* value) const;
  status_t FindString(const char* name, const char** string) const;
  status_t FindString(const char* name, int32 index, const char** string) const;
  // The string, or null when there is none.
  const char* FindString(const char* name, int32 index = 0) const;
  status_t FindPointer(const char* name, void** pointer) const;
  status_t FindPointer(const char* name, int32 index, void** pointer) const;
  // Unflattens the nested message into *message (a large one shares the
  // bytes it is stored in, as a copy would).
  status_t FindMessage(const char* name, BMessage* message) const;
  status_t FindMessage(const char* name, int32 index, BMessage* message) const;
  // Unflattens into *object when it allows the field's type code.
  status_t FindFlat(const char* name, BFlattenable* object) const;
  status_t FindFlat(const char* name, int32 index, BFlattenable* object) const;
  status_t FindRect(const char* name, BRect* rect) const;
  status_t FindRect(const char* name, int32 index, BRect* rect) const;
  status_t FindPoint(const char* name, BPoint* point) const;
  status_t FindPoint(const char* name, int32 index, BPoint* point) const;

  // --- Replacing -----------------------------------------------------------
  // Replace the index-th value; B_NAME_NOT_FOUND / B_BAD_TYPE / B_BAD_INDEX.
  status_t ReplaceData(const char* name, type_code type, const void* data, ssize_t numBytes);
  status_t ReplaceData(const char* name, type_code type, int32 index, const void* data,
                       ssize_t numBytes);
  status_t ReplaceInt8(const char* name, int8 value);
  status_t ReplaceInt8(const char* name, int32 index, int8 value);
  status_t ReplaceInt16(const char* name, int16 value);
  status_t ReplaceInt16(const char* name, int32 index, int16 value);
  status_t ReplaceInt32(const char* name, int32 value);
  status_t ReplaceInt32(const char* name, int32 index, int32 value);
  status_t ReplaceInt64(const char* name, int64 value);
  status_t ReplaceInt64(const char* name, int32 index, int64 value);
  status_t ReplaceBool(const char* name, bool value);
  status_t ReplaceBool(const char* name, int32 index, bool value);
  status_t ReplaceFloat(const char* name, float value);
  status_t ReplaceFloat(const char* name, int32 index, float value);
  status_t ReplaceDouble(const char* name, double value);
  status_t ReplaceDouble(const char* name, int32 index, double value);
  status_t ReplaceString(const char* name, const char* string);
  status_t ReplaceString(const char* name, int32 index, const char* string);
  status_t ReplacePointer(const char* name, const void* pointer);
  status_t ReplacePointer(const char* name, int32 index, const void* pointer);
  status_t ReplaceMessage(const char* name, const BMessage* message);
  status_t ReplaceMessage(const char* name, int32 index, const BMessage* message);
  status_t ReplaceFlat(const char* name, const BFlattenable* object);
  status_t ReplaceFlat(const char* name, int32 index, const BFlattenable* object);
  status_t ReplaceRect(const char* name, const BRect& rect);
  status_t ReplaceRect(const char* name, int32 index, const BRect& rect);
  status_t ReplacePoint(const char* name, const BPoint& point);
  status_t ReplacePoint(const char* name, int32 index, const BPoint& point);

  // --- Has -----------------------------------------------------------------
  bool HasData(const char* name, type_code type, int32 index = 0) const;
  bool HasInt8(const char* name, int32 index = 0) const;
  bool HasInt16(const char* name, int32 index = 0) const;
  bool HasInt32(const char* name, int32 index = 0) const;
  bool HasInt64(const char* name, int32 index = 0) const;
  bool HasBool(const char* name, int32 index = 0) const;
  bool HasFloat(const char* name, int32 index = 0) const;
  bool HasDouble(const char* name, int32 index = 0) const;
  bool HasString(const char* name, int32 index = 0) const;
  bool HasPointer(const char* name, int32 index = 0) const;
  bool HasMessage(const char* name, int32 index = 0) const;
  bool HasFlat(const char* name, const BFlattenable* object) const;
  bool HasFlat(const char* name, int32 index, const BFlattenable* object) const;
  bool HasRect(const char* name, int32 index = 0) const;
  bool HasPoint(const char* name, int32 index = 0) const;

  // --- Flattening ----------------------------------------------------------
  // The flattened form is described in docs/flattened-message.md.
  ssize_t FlattenedSize() const;
  status_t Flatten(char* buffer, ssize_t size) const;
  // Hands the whole message to the stream in one Write (one WriteExactly).
  status_t Flatten(BDataIO* stream, ssize_t* size = nullptr) const;
  // Replaces this message with the one in `buffer` (at most `size` bytes, the
  // flattened size is read from its header). Malformed input is B_BAD_VALUE
  // (or B_NO_MEMORY) and leaves the message empty, with `what` 0.
  status_t Unflatten(const char* buffer, ssize_t size);
  // Reads exactly one flattened message from the stream: its header, then
  // the size the header declares (at most 256 MiB), straight into the
  // message's own storage, whose memory is committed only as the bytes
  // arrive, so a false size costs no more than what is sent. Each Read must
  // deliver all it is asked for: an error, or a short count (the stream's
  // end, or a stream giving up), fails at once, with the message left empty.
  status_t Unflatten(BDataIO* stream);

  // Dumps the what-code and every field to standard output, nested messages
  // indented.
  void PrintToStream() const;

 private:
  struct Access;

  struct Block;

  // The message in flattened form, native byte order, with room to grow:
  // header, fields, then the field directory, so flatten is one write. Null
  // until a field is first added. Every edit writes `what` into the header;
  // as `what` may change in between, flattening checks it.
  uint8* fBuffer;
  uint32 fCapacity;
  // The reference-counted storage `fBuffer` lies in: its own, or shared with
  // the copies of a large message and with the large messages found in it.
  // Shared storage is never written: an edit first takes a block of its own.
  Block* fBlock;
};

#endif  // _MESSAGE_H
