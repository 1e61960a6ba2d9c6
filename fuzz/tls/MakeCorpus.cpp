// Writes the TLS identity fuzzer's seed corpus into the directory given: an
// identity with the password, one with a call-back location, a reply record
// followed by the server's notice, and an empty record; each file led by the
// byte that picks the side that reads it.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <knFlatObject.h>

#include <cstdio>
#include <string>

namespace {

class StringStream : public BDataIO {
 public:
  ssize_t Read(void*, size_t) override { return -1; }
  ssize_t Write(const void* buffer, size_t size) override {
    bytes.append(static_cast<const char*>(buffer), size);
    return ssize_t(size);
  }
  std::string bytes;
};

std::string Frame(const KNNodeSpec& record) {
  StringStream stream;
  SendFlatObject(&stream, &record, knFlatObjectSizeLimit);
  return stream.bytes;
}

std::string Flat(const BMessage& message) {
  StringStream stream;
  message.Flatten(&stream);
  return stream.bytes;
}

bool Write(const std::string& directory, const char* name, char side, const std::string& bytes) {
  FILE* file = std::fopen((directory + "/" + name).c_str(), "wb");
  if (file == nullptr) return false;
  const std::string all = side + bytes;
  const bool written = std::fwrite(all.data(), 1, all.size(), file) == all.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  BMessage withPassword;
  withPassword.AddString("password", "bluefinch");
  BMessage withCallback;
  const KNNodeSpec callback("", "localhost", 20001, withPassword);
  withCallback.AddFlat(KN_NAME_CALLBACKSPEC, &callback);
  withCallback.AddString("password", "bluefinch");
  withCallback.AddString("password", "one-time");
  const BMessage notice(KN_INTERNAL_WILLCONNECTBACK);
  const bool fine =
      Write(directory, "identity-password", 0,
            Frame(KNNodeSpec("child", "localhost", 2958, withPassword))) &&
      Write(directory, "identity-callback", 0,
            Frame(KNNodeSpec("child", "host", 2958, withCallback))) &&
      Write(directory, "identity-wrong-password", 0,
            Frame(KNNodeSpec("x", callback.GetConstSpecMessage()))) &&
      Write(directory, "answer-reply-and-notice", 1, Frame(KNNodeSpec()) + Flat(notice)) &&
      Write(directory, "answer-empty-record", 1, Frame(KNNodeSpec()));
  return fine ? 0 : 1;
}
