// The server tests' policy add-on: the default policy's rules under a name
// of its own, announcing every node that starts under it together with a
// parameter from its archive, so a test sees the policy follow the archive
// from the server into its node processes; and the bound of send queues from
// another parameter.
#include <KNDefaultAccessPolicy.h>
#include <KNFileSpec.h>
#include <Message.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ServerTestProtocol.h"

class ServerTestPolicy : public KNDefaultAccessPolicy {
 public:
  explicit ServerTestPolicy(BMessage* archive)
      : KNDefaultAccessPolicy(archive),
        greeting(archive->FindString(servertest::kGreetingParameter) != nullptr
                     ? archive->FindString(servertest::kGreetingParameter)
                     : ""),
        sendQueueLimit(archive->FindString(servertest::kSendQueueLimitParameter) != nullptr
                           ? std::atoi(archive->FindString(servertest::kSendQueueLimitParameter))
                           : 0) {}

  static BArchivable* Instantiate(BMessage* archive) {
    if (!validate_instantiation(archive, "ServerTestPolicy")) return nullptr;
    return new ServerTestPolicy(archive);
  }

  status_t GetAddOnSpec(KNFileSpec& spec) const override {
    const status_t result = KNDefaultAccessPolicy::GetAddOnSpec(spec);
    if (result != B_OK) return result;
    return spec.AddFlavor(KNFlavor(servertest::kPolicyAddOn, KN_ARCHITECTURE_X86, true));
  }

  const char* GetName() const override { return servertest::kPolicyName; }

  int32 GetDefaultSendQueueLimit() override {
    return sendQueueLimit > 0 ? sendQueueLimit : KNDefaultAccessPolicy::GetDefaultSendQueueLimit();
  }

  void OnNodeStartup() override {
    std::printf("%s%s\n", servertest::kNodeStartLine, greeting.c_str());
    std::fflush(stdout);
  }

 private:
  const std::string greeting;
  const int32 sendQueueLimit;
};

B_EXPORT_INSTANTIATION(ServerTestPolicy)
