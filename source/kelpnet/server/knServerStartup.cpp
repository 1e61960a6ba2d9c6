// The server's command line, policy and usage text, and the node process's
// start from its startup block.
#include "knServerStartup.h"

#include <KNAccessPolicy.h>
#include <KNDefaultAccessPolicy.h>
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KelpnetDefs.h>
#include <OS.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "NodeApplication.h"
#include "ServerApplication.h"

namespace {

const char* const kUsageLines[] = {
    "===============================================================================\n",
    "=\n",
    "= Usage:  libkelpnet.so [policy=filename] [param1=value1] [param2=value2] [...]\n",
    "= Here are some valid example invocations:\n",
    "= \n=   libkelpnet.so\n",
    "=     (Starts a server process with the default access policy, and NO PASSWORD\n",
    "=      REQUIRED!  While this makes testing easy, it's roughly equivalent to\n",
    "=      running a telnet daemon with no password required, so only do this if you\n",
    "=      are on an isolated network!)\n",
    "= \n=   libkelpnet.so password=bluefinch\n",
    "=     (Starts a server process with the default access policy, but will only\n",
    "=      allow connections that supply the password 'bluefinch' to connect)\n",
    "= \n=   libkelpnet.so password=bluefinch port=2996\n",
    "=     (Starts a server process with the default access policy, listening on\n",
    "=      port 2996, that only allow connections that supply the password\n",
    "=      'bluefinch' to connect)\n",
    "= \n=   libkelpnet.so port=2996 password=bluefinch debug=1\n",
    "=     (Same as the previous example, but turns on debug printing also)\n",
    "= \n=   libkelpnet.so priority=15 encoding=zlibheavy\n",
    "=     (Starts a server with all threads running at priority 15, and with\n",
    "=      zlib level 6 compression applied to all TCP-transmitted BMessages)\n",
    "= \n=   libkelpnet.so policy=myPolicyAddOnFile class=myPolicy\n",
    "=                 myParam=aNiceValue anotherParam=aMeanValue\n",
    "=     (Starts a server with your own custom policy add-on, and adds the typed\n",
    "=      in parameters as strings to the add-ons rehydration/archive BMessage.\n",
    "=      If the class parameter isn't specified, it will be assumed that the name\n",
    "=      of the policy class is the same as the name of the add-on file.\n",
    "=      See the Kelpnet documentation for more info on custom KNAccessPolicy's.\n",
    "=\n",
    "===============================================================================\n",
};

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

// The text after the last '/', or the whole path when it has none.
const char* LeafName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

BMessage BuildPolicyArchive(int argc, char** argv) {
  BMessage archive;
  for (int i = 1; i < argc; i++) {
    std::unique_ptr<char, FreeDeleter> copy(strdup(argv[i]));
    if (copy == nullptr) {
      std::printf("KelpnetServer: warning, strdup() failed!\n");
      continue;
    }
    char* equals = std::strchr(copy.get(), '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    archive.AddString(copy.get(), equals + 1);
  }
  return archive;
}

void knPrintUsage() {
  for (const char* line : kUsageLines) std::printf("%s", line);
}

KNAccessPolicy* knMakeServerPolicy(BMessage& archive) {
  if (!archive.HasString("policy")) return new KNDefaultAccessPolicy(&archive);
  // A copy: adding to the archive moves its contents.
  const std::string addOnPath = archive.FindString("policy");

  KNFileSpec addOnSpec;
  const KNFlavor flavor(addOnPath.c_str(), KNGetArchitectureBits(), true);
  if (flavor.InitCheck() != B_OK || addOnSpec.AddFlavor(flavor) != B_OK) {
    std::printf("ERROR:  policy add-on file [%s] not found!\n", addOnPath.c_str());
  } else {
    archive.AddFlat(KN_NAME_ADDONSPEC, &addOnSpec);
    if (!archive.HasString("class")) archive.AddString("class", LeafName(addOnPath.c_str()));
  }
  KNDistributableObject* object = KNCreateDistributableObject(archive);
  KNAccessPolicy* policy = dynamic_cast<KNAccessPolicy*>(object);
  if (policy == nullptr) KNDeleteDistributableObject(object);
  return policy;
}

int knRunServer(const char* programPath, char** environment, int argc, char** argv) {
  if (argc <= 1)
    std::printf("(Note:  Run libkelpnet.so -help for info on command line arguments)\n");
  BMessage archive = BuildPolicyArchive(argc, argv);
  KNAccessPolicy* policy = knMakeServerPolicy(archive);
  if (policy == nullptr) {
    std::printf("Fatal error:  Couldn't instantiate your policy add-on!\n");
    return 0;
  }
  if (policy->Archive(&archive, true) != B_OK) {
    std::printf("Fatal error:  The Archive() method of the KNAccessPolicy failed.\n");
    KNDeleteDistributableObject(policy);
    return 0;
  }
  auto* server = new ServerApplication(programPath, environment, archive, policy);
  server->Run();
  delete server;
  return 0;
}

int knRunNodeProcess() {
  std::unique_ptr<char[]> block(new char[KN_STARTUP_BLOCK_LIMIT]);
  thread_id sender;
  const int32 code = receive_data(&sender, block.get(), KN_STARTUP_BLOCK_LIMIT);
  if (code != static_cast<int32>(KN_INTERNAL_STARTUP)) {
    std::printf("KelpnetNode:  Couldn't get startup data!\n");
    return 0;
  }
  BMessage startup;
  if (startup.Unflatten(block.get(), KN_STARTUP_BLOCK_LIMIT) != B_OK) return 0;
  block.reset();
  auto* node = new NodeApplication(startup);
  node->Run();
  delete node;
  return 0;
}
