/*
 * Draws a random password, hands it out in the listening location, and admits a connection only
 * when its identity brings that password back with a link path. An admitted identity waits in
 * linkInfo, under linkInfoLock, until its session is accepted. The session then takes the entry
 * matching its node name, is pointed at the node and is announced there with the link path and
 * session id.
 */
#include "knAcceptLinkPolicy.h"

#include <KNDirectConnection.h>
#include <KelpnetDefs.h>
#include <knConnectSocket.h>
#include <strings.h>

#include <cstring>

namespace {

// The whole of both strings is looked at, however early they differ, so the
// time taken tells nothing about the password.
bool SamePassword(const char* given, size_t givenSize, const char* secret, size_t secretSize) {
  // A size mismatch sets a bit that no later step can clear, and the loop runs secretSize times
  // whatever was given, reading missing bytes as zero.
  uint8 difference = givenSize == secretSize ? 0 : 1;
  for (size_t i = 0; i < secretSize; i++)
    difference |= uint8(secret[i] ^ (i < givenSize ? given[i] : 0));
  return difference == 0;
}

// The part of a link path after its last '/', or null when it has none.
const char* NodeNameOf(const char* linkPath) {
  const char* slash = std::strrchr(linkPath, '/');
  return slash != nullptr ? slash + 1 : nullptr;
}

}  // namespace

knAcceptLinkPolicy::knAcceptLinkPolicy(knPendingLink* pendingLink, KNAccessPolicy& nodePolicy)
    : KNDefaultAccessPolicy(2958, 0, nullptr, 10, KN_ENCODING_NONE),
      linkThreadPriority(nodePolicy.GetDefaultThreadPriority()),
      linkEncoding(nodePolicy.GetDefaultTransmissionEncoding()),
      linkSendQueueLimit(nodePolicy.GetDefaultSendQueueLimit()),
      pendingLink(pendingLink),
      passwordDrawn(false) {
  uint8 values[kPasswordLength];
  passwordDrawn = knRandomBytes(values, sizeof(values));
  // Maps each drawn byte into 1..255, so the terminator is the only zero: 0 gives 1, 254 gives
  // 255, and 255 gives 1 again.
  for (int i = 0; i < kPasswordLength; i++)
    linkPassword[i] = passwordDrawn ? char(values[i] % 255 + 1) : '\0';
  linkPassword[kPasswordLength] = '\0';
  explicit_bzero(values, sizeof(values));
}

knAcceptLinkPolicy::~knAcceptLinkPolicy() { explicit_bzero(linkPassword, sizeof(linkPassword)); }

bool knAcceptLinkPolicy::HasPassword() const { return passwordDrawn; }

KNNodeSpec knAcceptLinkPolicy::GetListeningLocation() {
  BMessage specMessage;
  specMessage.AddString("password", linkPassword);
  specMessage.AddPointer(KN_NAME_OP_ID, pendingLink);
  return KNNodeSpec("<knAcceptLinkPolicy>", "", 0, specMessage);
}

bool knAcceptLinkPolicy::OkayToAcceptConnection(KNNodeSpec& spec) {
  const char* linkPath;
  if (spec.GetConstSpecMessage().FindString(KN_NAME_SYMLINKS, &linkPath) != B_OK ||
      NodeNameOf(linkPath) == nullptr) {
    return false;
  }
  // linkPath points into the spec message, so the name and the copy are taken before MakeEmpty;
  // "/a/b" renames the identity to "b".
  spec.SetNodeName(NodeNameOf(linkPath));
  BMessage presented(spec.GetConstSpecMessage());
  spec.GetSpecMessage().MakeEmpty();
  const void* given;
  ssize_t givenSize;
  // The compared size includes the terminator: 49 characters plus a zero make 50 bytes.
  if (!passwordDrawn ||
      presented.FindData("password", B_STRING_TYPE, 0, &given, &givenSize) != B_OK ||
      givenSize <= 0 ||
      !SamePassword(static_cast<const char*>(given), size_t(givenSize), linkPassword,
                    sizeof(linkPassword))) {
    return false;
  }
  std::lock_guard<std::mutex> hold(linkInfoLock);
  linkInfo.AddMessage(KN_NAME_SYMLINKS, &presented);
  return true;
}

bool knAcceptLinkPolicy::OnSessionAccepted(KNDirectConnection& session) {
  // Several targets may be admitted at once: the session's own name picks
  // out the identity it was admitted with.
  const KNNodeSpec sessionSpec = session.GetNodeSpec();
  BMessage admitted;
  const char* linkPath = nullptr;
  {
    std::lock_guard<std::mutex> hold(linkInfoLock);
    for (int32 i = 0; linkInfo.FindMessage(KN_NAME_SYMLINKS, i, &admitted) == B_OK; i++) {
      const char* path;
      if (admitted.FindString(KN_NAME_SYMLINKS, &path) == B_OK &&
          std::strcmp(NodeNameOf(path), sessionSpec.GetNodeName()) == 0) {
        // Each entry serves one session. admitted is a copy, so path stays valid after the entry
        // is removed and the lock released.
        linkInfo.RemoveData(KN_NAME_SYMLINKS, i);
        linkPath = path;
        break;
      }
    }
  }
  if (linkPath == nullptr || !admitted.HasPointer(KN_NAME_OP_ID)) return false;

  const BMessenger nodeMessenger = GetNodeMessenger();
  session.SetTarget(nodeMessenger);
  BMessage newLink(KN_INTERNAL_NEWLINK);
  newLink.AddString(KN_NAME_TO, "");
  newLink.AddString(KN_NAME_WHICHSORTER, "wildpath");
  newLink.AddString(KN_NAME_SYMLINKS, linkPath);
  newLink.AddPointer(KN_NAME_OP_ID, pendingLink);
  newLink.AddInt32(KN_NAME_NEWLINKID, session.GetId());
  // Waits for room in the node's queue rather than giving up when it is full.
  return nodeMessenger.SendMessage(&newLink, nullptr, B_INFINITE_TIMEOUT) == B_OK;
}

int32 knAcceptLinkPolicy::GetDefaultThreadPriority() { return linkThreadPriority; }

int32 knAcceptLinkPolicy::GetDefaultTransmissionEncoding() { return linkEncoding; }

int32 knAcceptLinkPolicy::GetDefaultSendQueueLimit() { return linkSendQueueLimit; }
