#include "KNNodeSpec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32 kUnsetPort = 2958;
constexpr size_t kMaxNodeNameLength = 511;

// The setters copy before they free the old string, so that setting a name
// to the node spec's own current name is safe.
char* copyString(const char* string) { return string != nullptr ? strdup(string) : nullptr; }

}  // namespace

KNNodeSpec::KNNodeSpec() : fNodeName(nullptr), fHostName(nullptr), fPortNumber(kUnsetPort) {}

KNNodeSpec::KNNodeSpec(const char* nodeName) : KNNodeSpec() { SetNodeName(nodeName); }

KNNodeSpec::KNNodeSpec(const char* nodeName, const BMessage& specMessage) : KNNodeSpec() {
  SetNodeName(nodeName);
  fSpecMessage = specMessage;
}

KNNodeSpec::KNNodeSpec(const char* nodeName, const char* hostName) : KNNodeSpec() {
  SetNodeName(nodeName);
  SetHostName(hostName);
}

KNNodeSpec::KNNodeSpec(const char* nodeName, const char* hostName, const BMessage& specMessage)
    : KNNodeSpec() {
  SetNodeName(nodeName);
  SetHostName(hostName);
  fSpecMessage = specMessage;
}

KNNodeSpec::KNNodeSpec(const char* nodeName, const char* hostName, int port) : KNNodeSpec() {
  SetNodeName(nodeName);
  SetHostName(hostName);
  SetPortNumber((uint32)port);
}

KNNodeSpec::KNNodeSpec(const char* nodeName, const char* hostName, int port,
                       const BMessage& specMessage)
    : KNNodeSpec() {
  SetNodeName(nodeName);
  SetHostName(hostName);
  SetPortNumber((uint32)port);
  fSpecMessage = specMessage;
}

KNNodeSpec::KNNodeSpec(const KNNodeSpec& other)
    : fNodeName(copyString(other.fNodeName)),
      fHostName(copyString(other.fHostName)),
      fPortNumber(other.fPortNumber),
      fSpecMessage(other.fSpecMessage) {}

KNNodeSpec::~KNNodeSpec() {
  free(fNodeName);
  free(fHostName);
}

void KNNodeSpec::Clear() {
  free(fNodeName);
  fNodeName = nullptr;
  free(fHostName);
  fHostName = nullptr;
  fPortNumber = kUnsetPort;
  fSpecMessage = BMessage();
}

KNNodeSpec& KNNodeSpec::operator=(const KNNodeSpec& other) {
  if (this == &other) return *this;
  Clear();
  fHostName = copyString(other.fHostName);
  fNodeName = copyString(other.fNodeName);
  fPortNumber = other.fPortNumber;
  fSpecMessage = other.fSpecMessage;
  return *this;
}

bool KNNodeSpec::operator==(const KNNodeSpec& other) const {
  return GetPortNumber() == other.GetPortNumber() &&
         strcmp(GetHostName(), other.GetHostName()) == 0 &&
         strcmp(GetNodeName(), other.GetNodeName()) == 0;
}

bool KNNodeSpec::operator!=(const KNNodeSpec& other) const { return !(*this == other); }

const char* KNNodeSpec::GetNodeName() const {
  if (fNodeName != nullptr) return fNodeName;
  return GetHostName();
}

void KNNodeSpec::SetNodeName(const char* name) {
  char* copy = copyString(name);
  free(fNodeName);
  fNodeName = copy;
}

const char* KNNodeSpec::GetHostName() const { return fHostName != nullptr ? fHostName : ""; }

void KNNodeSpec::SetHostName(const char* name) {
  char* copy = copyString(name);
  free(fHostName);
  fHostName = copy;
}

uint32 KNNodeSpec::GetPortNumber() const { return fHostName != nullptr ? fPortNumber : 0; }

void KNNodeSpec::SetPortNumber(uint32 port) { fPortNumber = port; }

BMessage& KNNodeSpec::GetSpecMessage() { return fSpecMessage; }

const BMessage& KNNodeSpec::GetConstSpecMessage() const { return fSpecMessage; }

bool KNNodeSpec::IsNodeNameValid() const {
  const char* name = GetNodeName();
  size_t length = strlen(name);
  if (length < 1 || length > kMaxNodeNameLength) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr;
}

void KNNodeSpec::PrintToStream() const {
  printf("KNNodeSpec:  nodename=[%s], hostname=[%s], portNum=[%li]\n", GetNodeName(), GetHostName(),
         (long)GetPortNumber());
  printf("KNNodeSpec:  SpecMessage is:\n");
  fSpecMessage.PrintToStream();
}

void KNNodeSpec::MakeFlatMessage(BMessage& out) const {
  out.MakeEmpty();
  out.what = KN_NODESPEC_TYPE;
  if (fNodeName != nullptr) out.AddString(KN_NAME_NODENAME, fNodeName);
  if (fHostName != nullptr) {
    out.AddString(KN_NAME_HOSTNAME, fHostName);
    out.AddInt32(KN_NAME_PORTNUM, (int32)fPortNumber);
  }
  out.AddMessage(KN_NAME_SPECMESSAGE, &fSpecMessage);
}

bool KNNodeSpec::IsFixedSize() const { return false; }

type_code KNNodeSpec::TypeCode() const { return KN_NODESPEC_TYPE; }

ssize_t KNNodeSpec::FlattenedSize() const {
  BMessage flat;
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
  status_t status = flat.Unflatten(static_cast<const char*>(buffer), size);
  if (status != B_OK) return status;

  Clear();
  const char* string;
  if (flat.FindString(KN_NAME_NODENAME, &string) == B_OK) SetNodeName(string);
  if (flat.FindString(KN_NAME_HOSTNAME, &string) == B_OK) {
    SetHostName(string);
    int32 port;
    if (flat.FindInt32(KN_NAME_PORTNUM, &port) == B_OK) SetPortNumber((uint32)port);
  }
  flat.FindMessage(KN_NAME_SPECMESSAGE, &fSpecMessage);
  return B_OK;
}
