// The example's worker: counts primes in the range a job names and sends
// the count back to the application from whichever node and process it
// runs in.
#include <KNFileSpec.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <Messenger.h>
#include <unistd.h>

#include <vector>

#include "ExampleProtocol.h"

namespace {

// Trial division up to the square root. Testing d <= n / d instead of d * d <= n cannot overflow
// near the top of int32; for 49 the loop still tries 7, as 7 <= 49 / 7, and finds the divisor.
bool IsPrime(int32 n) {
  if (n < 2) return false;
  for (int32 d = 2; d <= n / d; d++)
    if (n % d == 0) return false;
  return true;
}

}  // namespace

class ExampleWorker : public KNWorker {
 public:
  explicit ExampleWorker(BMessage* archive) : KNWorker(archive) {}
  ExampleWorker() = default;
  // Stops the worker while this class's MessageReceived can still be called; in the base
  // destructor it would be too late.
  ~ExampleWorker() override { Stop(); }

  static BArchivable* Instantiate(BMessage* archive) {
    if (!validate_instantiation(archive, "ExampleWorker")) return nullptr;
    return new ExampleWorker(archive);
  }

  status_t GetAddOnSpec(KNFileSpec& spec) const override {
    const status_t result = KNWorker::GetAddOnSpec(spec);
    if (result != B_OK) return result;
    return spec.AddFlavor(KNFlavor(example::kWorkerAddOn, KN_ARCHITECTURE_X86, true));
  }

  const char* GetName() const override { return "primes"; }

  bool IsInterestedIn(BMessage* message) override {
    return message->what == example::kCountPrimes || message->what == example::kSendFile;
  }

  // A field the job lacks stays 0, and a range with from >= to gives a count of 0, but a result is
  // sent either way. The counting runs inside this handler, so later messages wait until it is
  // done.
  void MessageReceived(BMessage* message) override {
    if (message->what == example::kSendFile) {
      SendFile(*message);
      return;
    }
    int32 job = 0, from = 0, to = 0;
    message->FindInt32(example::kJob, &job);
    message->FindInt32(example::kFrom, &from);
    message->FindInt32(example::kTo, &to);
    int32 count = 0;
    for (int32 n = from; n < to; n++)
      if (IsPrime(n)) count++;
    BMessage result(example::kResult);
    result.AddString(KN_NAME_TO, "/..");
    result.AddInt32(example::kJob, job);
    result.AddInt32(example::kFrom, from);
    result.AddInt32(example::kTo, to);
    result.AddInt32(example::kCount, count);
    if (const char* path = GetNodePath()) result.AddString(example::kNodePath, path);
    result.AddInt32(example::kPid, static_cast<int32>(getpid()));
    GetNodeMessenger().SendMessage(&result);
  }

 private:
  // A missing or negative size counts as 0, since a negative int32 cast to size_t would ask for a
  // huge vector.
  void SendFile(const BMessage& request) {
    int32 bytes = 0;
    request.FindInt32(example::kBytes, &bytes);
    const std::vector<char> data(static_cast<size_t>(bytes > 0 ? bytes : 0), 'k');
    BMessage file(example::kFile);
    file.AddString(KN_NAME_TO, "/..");
    file.AddData(example::kData, B_RAW_TYPE, data.data(), static_cast<ssize_t>(data.size()));
    if (const char* path = GetNodePath()) file.AddString(example::kNodePath, path);
    GetNodeMessenger().SendMessage(&file);
  }
};

B_EXPORT_INSTANTIATION(ExampleWorker)
