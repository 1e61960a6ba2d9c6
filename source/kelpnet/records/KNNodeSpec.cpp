/*
 * Holds a node name, host name, port and a message of further fields, and travels as a flattened
 * BMessage. Unset names are not errors: the node name falls back to the host name, the host name
 * to an empty string, and the port reads as 0 without a host. Comparing, printing and validating
 * go through the getters and see these substitutes. MakeFlatMessage instead writes only what is
 * really set, so that Unflatten restores the unset state too.
 */
#include "KNNodeSpec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What a spec holds until a port is set. It becomes visible only once there is a host name.
constexpr uint32 kUnsetPort = 2958;
constexpr size_t kMaxNodeNameLength = 511;

// The setters copy before they free the old string, so that setting a name
// to the node spec's own current name is safe.
char* copyString(const char* string) { return string != nullptr ? strdup(string) : nullptr; }

}  // namespace

// The setters free the old strings, so both pointers must be null before any of them runs. The
// constructors that use setters delegate here first.
KNNodeSpec::KNNodeSpec() : nodeNameCopy(nullptr), hostNameCopy(nullptr), portNumber(kUnsetPort) {}

KNNodeSpec::KNNodeSpec(const char* nodeName) : KNNodeSpec() { SetNodeName(nodeName); }

KNNodeSpec::KNNodeSpec(const char* nodeName, const BMessage& specMessage) : KNNodeSpec() {
  SetNodeName(nodeName);
  specFields = specMessage;
}

KNNodeSpec::KNNodeSpec(const char* nodeName, const char* hostName) : KNNodeSpec() {
  SetNodeName(nodeName);
  SetHostName(hostName);
}

KNNodeSpec::KNNodeSpec(const char* nodeName, const char* hostName, const BMessage& specMessage)
    : KNNodeSpec() {
  SetNodeName(nodeName);
  SetHostName(hostName);
  specFields = specMessage;
}

KNNodeSpec::KNNodeSpec(const char* nodeName, const char* hostName, int port) : KNNodeSpec() {
  SetNodeName(nodeName);
  SetHostName(hostName);
  // Stored even when the host name is null, but GetPortNumber then still reports 0.
  SetPortNumber((uint32)port);
}

KNNodeSpec::KNNodeSpec(const char* nodeName, const char* hostName, int port,
                       const BMessage& specMessage)
    : KNNodeSpec() {
  SetNodeName(nodeName);
  SetHostName(hostName);
  SetPortNumber((uint32)port);
  specFields = specMessage;
}

KNNodeSpec::KNNodeSpec(const KNNodeSpec& other)
    : nodeNameCopy(copyString(other.nodeNameCopy)),
      hostNameCopy(copyString(other.hostNameCopy)),
      portNumber(other.portNumber),
      specFields(other.specFields) {}

KNNodeSpec::~KNNodeSpec() {
  free(nodeNameCopy);
  free(hostNameCopy);
}

void KNNodeSpec::Clear() {
  free(nodeNameCopy);
  // The spec lives on after this, and the setters and destructor free these pointers again, so
  // they must not dangle.
  nodeNameCopy = nullptr;
  free(hostNameCopy);
  hostNameCopy = nullptr;
  portNumber = kUnsetPort;
  specFields = BMessage();
}

KNNodeSpec& KNNodeSpec::operator=(const KNNodeSpec& other) {
  // Clear would otherwise free the strings that are about to be copied.
  if (this == &other) return *this;
  Clear();
  hostNameCopy = copyString(other.hostNameCopy);
  nodeNameCopy = copyString(other.nodeNameCopy);
  portNumber = other.portNumber;
  specFields = other.specFields;
  return *this;
}

bool KNNodeSpec::operator==(const KNNodeSpec& other) const {
  // The further fields take no part. Because of the fallback, a spec with only host "a" equals one
  // with node name "a" and host "a" on the same port.
  return GetPortNumber() == other.GetPortNumber() &&
         strcmp(GetHostName(), other.GetHostName()) == 0 &&
         strcmp(GetNodeName(), other.GetNodeName()) == 0;
}

bool KNNodeSpec::operator!=(const KNNodeSpec& other) const { return !(*this == other); }

const char* KNNodeSpec::GetNodeName() const {
  // The pointer returned stays the spec's own and lasts only until the name is set again, the spec
  // is cleared or assigned, or it is destroyed.
  if (nodeNameCopy != nullptr) return nodeNameCopy;
  return GetHostName();
}

void KNNodeSpec::SetNodeName(const char* name) {
  char* copy = copyString(name);
  free(nodeNameCopy);
  nodeNameCopy = copy;
}

const char* KNNodeSpec::GetHostName() const { return hostNameCopy != nullptr ? hostNameCopy : ""; }

void KNNodeSpec::SetHostName(const char* name) {
  char* copy = copyString(name);
  free(hostNameCopy);
  hostNameCopy = copy;
}

// A new spec reports 0; after SetHostName("a") it reports 2958, unless another port was set.
uint32 KNNodeSpec::GetPortNumber() const { return hostNameCopy != nullptr ? portNumber : 0; }

void KNNodeSpec::SetPortNumber(uint32 port) { portNumber = port; }

// Gives out the spec's own message, not a copy, so changes made through it change the spec.
BMessage& KNNodeSpec::GetSpecMessage() { return specFields; }

const BMessage& KNNodeSpec::GetConstSpecMessage() const { return specFields; }

bool KNNodeSpec::IsNodeNameValid() const {
  const char* name = GetNodeName();
  size_t length = strlen(name);
  // A spec with neither name set has length 0 and fails here. A length of 511 passes and 512 does
  // not.
  if (length < 1 || length > kMaxNodeNameLength) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  // With "." and ".." already refused, a name without a slash is a single ordinary path component.
  return strchr(name, '/') == nullptr;
}

void KNNodeSpec::PrintToStream() const {
  printf("KNNodeSpec:  nodename=[%s], hostname=[%s], portNum=[%li]\n", GetNodeName(), GetHostName(),
         (long)GetPortNumber());
  printf("KNNodeSpec:  SpecMessage is:\n");
  specFields.PrintToStream();
}

void KNNodeSpec::MakeFlatMessage(BMessage& out) const {
  out.MakeEmpty();
  out.what = KN_NODESPEC_TYPE;
  // An unset node name is left out rather than replaced by the host name, so the fallback still
  // follows the host after a round trip.
  if (nodeNameCopy != nullptr) out.AddString(KN_NAME_NODENAME, nodeNameCopy);
  // The port goes along only with a host, as it has no effect without one.
  if (hostNameCopy != nullptr) {
    out.AddString(KN_NAME_HOSTNAME, hostNameCopy);
    out.AddInt32(KN_NAME_PORTNUM, (int32)portNumber);
  }
  out.AddMessage(KN_NAME_SPECMESSAGE, &specFields);
}

bool KNNodeSpec::IsFixedSize() const { return false; }

type_code KNNodeSpec::TypeCode() const { return KN_NODESPEC_TYPE; }

ssize_t KNNodeSpec::FlattenedSize() const {
  BMessage flat;
  // Builds the whole message just to measure it, and Flatten builds it again. The size holds only
  // while the spec is unchanged between the two calls.
  MakeFlatMessage(flat);
  return flat.FlattenedSize();
}

status_t KNNodeSpec::Flatten(void* buffer, ssize_t size) const {
  BMessage flat;
  MakeFlatMessage(flat);
  return flat.Flatten(static_cast<char*>(buffer), size);
}

status_t KNNodeSpec::Unflatten(type_code code, const void* buffer, ssize_t size) {
  if (code != KN_NODESPEC_TYPE) return B_ERROR;
  if (buffer == nullptr) return B_BAD_VALUE;
  BMessage flat;
  // Parsed into a local message first, so a buffer that does not parse leaves the spec as it was.
  status_t status = flat.Unflatten(static_cast<const char*>(buffer), size);
  if (status != B_OK) return status;

  // Fields absent from the message must end up unset, not keep their old values.
  Clear();
  const char* string;
  // The string found belongs to `flat`; the setters take copies, which outlive it.
  if (flat.FindString(KN_NAME_NODENAME, &string) == B_OK) SetNodeName(string);
  if (flat.FindString(KN_NAME_HOSTNAME, &string) == B_OK) {
    SetHostName(string);
    int32 port;
    // A host without a port keeps the 2958 that Clear put back.
    if (flat.FindInt32(KN_NAME_PORTNUM, &port) == B_OK) SetPortNumber((uint32)port);
  }
  // The result is not checked: without this field the read still succeeds, and the further fields
  // stay empty.
  flat.FindMessage(KN_NAME_SPECMESSAGE, &specFields);
  return B_OK;
}
