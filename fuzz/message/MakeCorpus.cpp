// Writes a few valid flattened messages, one per file, as seeds for
// message_fuzzer.
#include <Message.h>
#include <Rect.h>

#include <cstdio>
#include <string>
#include <vector>

#include "MessageTestSupport.h"

namespace {

// Builds messages in memory, flattens each and stores the bytes in a file of its own. main fills
// most of them through BMessage calls and hands them to Write, which flattens and passes on to
// WriteBytes. Foreign assembles its bytes by hand in the other byte order, so they skip Write. A
// failure comes back as false and ends the chain of writes in main.
bool WriteBytes(const std::string& directory, const char* name, const Bytes& bytes) {
  FILE* file = fopen((directory + "/" + name).c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first so that the file is closed after a short write too; its result counts
  // because buffered bytes may only fail then.
  return fclose(file) == 0 && ok;
}

bool Write(const std::string& directory, const char* name, const BMessage& m) {
  const Bytes bytes = FlatBytes(m);
  return !bytes.empty() && WriteBytes(directory, name, bytes);
}

// A message from a machine of the other byte order, nested one included.
Bytes Foreign() {
  const Order& o = kForeign;
  // The inner message is crafted with the same order, and its eight bytes all differ, so a wrong
  // swap changes the value.
  const Bytes inner = Craft(o, 'innr', {{"deep", B_INT64_TYPE, 8, {o.U64(0x0102030405060708ull)}}});
  return Craft(o, 'frgn',
               {{"i16", B_INT16_TYPE, 2, {o.U16(0x1234), o.U16(0xfffe)}},
                {"r", B_RECT_TYPE, 16, {Cat({o.F32(1), o.F32(2), o.F32(3), o.F32(4)})}},
                {"s", B_STRING_TYPE, 0, {Str("hello"), Str("")}},
                {"off", B_OFF_T_TYPE, 8, {o.U64(77)}},
                {"m", B_MESSAGE_TYPE, 0, {inner}}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  BMessage empty('mpty');

  BMessage numbers('nums');
  numbers.AddInt8("i8", -8);
  numbers.AddInt16("i16", 1600);
  numbers.AddInt32("i32", 32);
  numbers.AddInt32("i32", -32);
  numbers.AddInt64("i64", 1ll << 40);
  numbers.AddBool("b", true);
  numbers.AddFloat("f", 0.25f);
  numbers.AddDouble("d", 1e-300);
  numbers.AddRect("r", BRect(1, 2, 3, 4));
  numbers.AddPoint("p", BPoint(5, 6));
  numbers.AddPointer("ptr", nullptr);

  BMessage strings('strs');
  strings.AddString("knTo", "/a/b");
  strings.AddString("knTo", "/c/*");
  strings.AddString("empty", "");
  // The length is given because the data starts with a zero byte.
  strings.AddData("raw", B_RAW_TYPE, "\x00\x01\x02", 3, false);
  strings.AddData("z", B_ANY_TYPE, "compressed?", 11, true);

  BMessage nested('nest');
  nested.AddInt32("knCID", 10);
  BMessage reply('rply');
  reply.AddString("knFrom", "/");
  // Filled from the inside out, since AddMessage stores the message as it is at that moment:
  // strings ends up three levels below nested.
  BMessage deeper('deep');
  deeper.AddMessage("inner", &strings);
  reply.AddMessage("payload", &deeper);
  nested.AddMessage("knOnSuccess", &reply);
  nested.AddMessage("knOnSuccess", &empty);

  bool ok = Write(dir, "empty", empty) && Write(dir, "numbers", numbers) &&
            Write(dir, "strings", strings) && Write(dir, "nested", nested) &&
            WriteBytes(dir, "foreign", Foreign());
  if (!ok) perror("message_corpus");
  return ok ? 0 : 1;
}
