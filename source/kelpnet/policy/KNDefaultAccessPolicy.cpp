#include "KNDefaultAccessPolicy.h"

#include <Archivable.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <OS.h>
#include <knFile.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int32 kDefaultPort = 2958;

// The TLS settings, kept as read and archived again.
const char* const kTLSSettingNames[3] = {"tls-cert", "tls-key", "tls-ca"};

// The value of "childcommands" that lets child nodes ship code and files in.
const char kAllowChildCommands[] = "allow";

struct EncodingName {
  const char* name;
  int32 code;
};

// Names read from an archive or a command line. The first name of each code
// is the one written back.
const EncodingName kEncodingNames[] = {
    {"none", KN_ENCODING_NONE},           {"batch", KN_ENCODING_BATCH},
    {"zliblight", KN_ENCODING_ZLIBLIGHT}, {"zlibmedium", KN_ENCODING_ZLIBMEDIUM},
    {"zlibheavy", KN_ENCODING_ZLIBHEAVY}, {"zlib", KN_ENCODING_ZLIBLIGHT},
};

const char* EncodingToName(int32 code) {
  for (const EncodingName& entry : kEncodingNames) {
    if (entry.code == code) return entry.name;
  }
  return "<error>";
}

bool EncodingFromName(const char* name, int32* code) {
  for (const EncodingName& entry : kEncodingNames) {
    if (std::strcmp(entry.name, name) == 0) {
      *code = entry.code;
      return true;
    }
  }
  return false;
}

// Leading blanks and a sign are allowed, reading stops at the first non-digit
// and text without digits is 0; values beyond int32 are clamped, not wrapped.
int32 DecimalValue(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32>(value);
}

// A whole decimal number in int32: an optional sign, then digits only.
bool IsWholeNumber(const char* text) {
  const char* digits = (text[0] == '-' || text[0] == '+') ? text + 1 : text;
  if (digits[0] == '\0') return false;
  for (const char* at = digits; *at != '\0'; at++) {
    if (*at < '0' || *at > '9') return false;
  }
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  return errno == 0 && value >= INT32_MIN && value <= INT32_MAX;
}

const char* CheckPort(const char* value) {
  bool digits = value[0] != '\0';
  for (const char* at = value; *at != '\0'; at++) digits = digits && *at >= '0' && *at <= '9';
  if (digits && std::strlen(value) <= 5 && std::atol(value) <= 65535) return nullptr;
  return " is not a port number from 0 to 65535 (0: the first free one from 20000)";
}

const char* CheckDebug(const char* value) {
  if (std::strcmp(value, "true") == 0 || IsWholeNumber(value)) return nullptr;
  return " is neither \"true\" nor a whole number";
}

const char* CheckPriority(const char* value) {
  return IsWholeNumber(value) ? nullptr : " is not a whole number";
}

const char* CheckEncoding(const char* value) {
  int32 code;
  if (EncodingFromName(value, &code)) return nullptr;
  return " is none of none, batch, zlib, zliblight, zlibmedium, zlibheavy";
}

const char* AnyText(const char*) { return nullptr; }

const char* CheckSeconds(const char* value) {
  return IsWholeNumber(value) && std::atol(value) >= 0
             ? nullptr
             : " is not a whole number of seconds (0: never)";
}

const char* CheckHost(const char* value) {
  return value[0] != '\0' ? nullptr : " is no host name or address";
}

const char* CheckPath(const char* value) { return value[0] != '\0' ? nullptr : " is no file name"; }

// A certificate or CA file: one that can be opened for reading.
const char* CheckReadableFile(const char* value) {
  if (value[0] == '\0') return " is no file name";
  return access(value, R_OK) == 0 ? nullptr : " is no file this user can read";
}

// A private key: a readable regular file that only its owner may use.
const char* CheckKeyFile(const char* value) {
  if (const char* problem = CheckReadableFile(value)) return problem;
  struct stat status;
  if (stat(value, &status) != 0 || !S_ISREG(status.st_mode)) return " is no regular file";
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return " may be used by others than its owner (allow its owner only: chmod 600)";
  return nullptr;
}

const char* CheckChildCommands(const char* value) {
  if (std::strcmp(value, kAllowChildCommands) == 0 || std::strcmp(value, "deny") == 0)
    return nullptr;
  return " is neither \"allow\" nor \"deny\"";
}

// The names a command line may give this policy, each with what its value
// must look like there. One table: an option added later adds its row.
struct Parameter {
  const char* name;
  const char* (*check)(const char* value);  // null when fine, else why not
};
const Parameter kParameters[] = {
    {"port", CheckPort},
    {"password", AnyText},
    // Read by the server program, which puts the file's text in "password".
    {"password-file", CheckPath},
    {"debug", CheckDebug},
    {"priority", CheckPriority},
    {"encoding", CheckEncoding},
    {"keepalive", CheckSeconds},
    {"advertise", CheckHost},
    {"childcommands", CheckChildCommands},
    // Read by the server program: its config files, the one address it
    // listens on, the directory it and its node processes work in.
    {"config", CheckPath},
    {"bind", CheckHost},
    {"cache", CheckPath},
    // Read by the server program, whatever policy it runs: its certificate,
    // that certificate's key and the CA its clients' certificates must come
    // from. With them it accepts only TLS.
    {"tls-cert", CheckReadableFile},
    {"tls-key", CheckKeyFile},
    {"tls-ca", CheckReadableFile},
};

void AddDecimal(BMessage* archive, const char* name, int32 value, status_t* status) {
  char text[16];
  std::snprintf(text, sizeof(text), "%ld", static_cast<long>(value));
  if (*status == B_OK) *status = archive->AddString(name, text);
}

// Byte-wise equality whose running time depends only on the length of
// `given`, never on where the bytes first differ or on the secret's length.
// `secretSize` counts the secret's terminating zero, so it is at least 1.
bool EqualInConstantTime(const uint8* given, size_t givenSize, const uint8* secret,
                         size_t secretSize) {
  uint32 difference = 0;
  size_t j = 0;
  for (size_t i = 0; i < givenSize; i++) {
    difference |= static_cast<uint32>(given[i] ^ secret[j]);
    // Keeps the compiler from turning the accumulation into an early exit.
    __asm__ __volatile__("" : "+r"(difference));
    j++;
    j = (j == secretSize) ? 0 : j;
  }
  return (difference | static_cast<uint32>(givenSize != secretSize)) == 0;
}

}  // namespace

B_EXPORT_INSTANTIATION(KNDefaultAccessPolicy)

KNDefaultAccessPolicy::KNDefaultAccessPolicy(BMessage* archive)
    : KNAccessPolicy(archive),
      port(kDefaultPort),
      debugLevel(0),
      password(nullptr),
      threadPriority(B_NORMAL_PRIORITY),
      transmissionEncoding(KN_ENCODING_NONE),
      keepAliveSeconds(KN_DEFAULT_KEEPALIVE_SECONDS),
      advertisedHost(nullptr),
      acceptChildCommands(false) {
  if (archive == nullptr) return;
  const char* text;
  if (archive->FindString("port", &text) == B_OK) port = DecimalValue(text);
  if (archive->FindString("debug", &text) == B_OK) {
    debugLevel = std::strcmp(text, "true") == 0 ? 1 : DecimalValue(text);
  }
  if (archive->FindString("password", &text) == B_OK) password = strdup(text);
  if (archive->FindString("priority", &text) == B_OK) threadPriority = DecimalValue(text);
  if (archive->FindString("bind", &text) == B_OK) bindAddress = text;
  if (archive->FindString("encoding", &text) == B_OK &&
      !EncodingFromName(text, &transmissionEncoding)) {
    std::printf("KNDefaultAccessPolicy:  Warning, unknown encoding name [%s]\n", text);
    std::fflush(stdout);
  }
  if (archive->FindString("keepalive", &text) == B_OK) {
    const int32 seconds = DecimalValue(text);
    keepAliveSeconds = seconds > 0 ? seconds : 0;
  }
  if (archive->FindString("advertise", &text) == B_OK && text[0] != '\0')
    advertisedHost = strdup(text);
  if (archive->FindString("childcommands", &text) == B_OK)
    acceptChildCommands = std::strcmp(text, kAllowChildCommands) == 0;
  for (int i = 0; i < 3; i++) {
    if (archive->FindString(kTLSSettingNames[i], &text) == B_OK) tlsSettings[i] = text;
  }
}

bool KNDefaultAccessPolicy::ReadsParameter(const char* name, const char* value,
                                           const char** problem) {
  for (const Parameter& parameter : kParameters) {
    if (std::strcmp(parameter.name, name) == 0) {
      *problem = parameter.check(value);
      return true;
    }
  }
  *problem = nullptr;
  return false;
}

KNDefaultAccessPolicy::KNDefaultAccessPolicy(int32 port, int32 debugLevel, const char* password,
                                             int32 threadPriority, int32 transmissionEncoding)
    : port(port),
      debugLevel(debugLevel),
      password(password != nullptr ? strdup(password) : nullptr),
      threadPriority(threadPriority),
      transmissionEncoding(transmissionEncoding),
      keepAliveSeconds(KN_DEFAULT_KEEPALIVE_SECONDS),
      advertisedHost(nullptr),
      acceptChildCommands(false) {}

KNDefaultAccessPolicy::~KNDefaultAccessPolicy() {
  if (password != nullptr) {
    explicit_bzero(password, std::strlen(password));
    std::free(password);
  }
  std::free(advertisedHost);
}

BArchivable* KNDefaultAccessPolicy::Instantiate(BMessage* archive) {
  if (archive == nullptr || !validate_instantiation(archive, "KNDefaultAccessPolicy")) {
    return nullptr;
  }
  return new KNDefaultAccessPolicy(archive);
}

status_t KNDefaultAccessPolicy::Archive(BMessage* archive, bool deep) const {
  if (archive == nullptr) return B_BAD_VALUE;
  status_t status = KNAccessPolicy::Archive(archive, deep);
  if (status != B_OK) return status;
  AddDecimal(archive, "port", port, &status);
  AddDecimal(archive, "debug", debugLevel, &status);
  if (password != nullptr && status == B_OK) status = archive->AddString("password", password);
  AddDecimal(archive, "priority", threadPriority, &status);
  if (status == B_OK) status = archive->AddString("encoding", EncodingToName(transmissionEncoding));
  // The connection settings only when set, so that an archive of the
  // defaults holds the five fields of every policy and nothing else.
  if (keepAliveSeconds != KN_DEFAULT_KEEPALIVE_SECONDS)
    AddDecimal(archive, "keepalive", keepAliveSeconds, &status);
  if (advertisedHost != nullptr && status == B_OK)
    status = archive->AddString("advertise", advertisedHost);
  if (acceptChildCommands && status == B_OK)
    status = archive->AddString("childcommands", kAllowChildCommands);
  for (int i = 0; i < 3; i++) {
    if (!tlsSettings[i].empty() && status == B_OK)
      status = archive->AddString(kTLSSettingNames[i], tlsSettings[i].c_str());
  }
  return status;
}

const char* KNDefaultAccessPolicy::GetName() const { return "default"; }

void KNDefaultAccessPolicy::OnServerStartup() {
  if (password != nullptr) return;
  // clang-format off
  std::fputs("\n= Warning, you didn't specify a password.  That means\n  ANYBODY could connect to your machine and do mean things\n  like delete all your files!  If you are not on an isolated,\n  trusted network, you might want to restart this server with\n  the password=<whatever> command line argument.\n\n", stdout);
  // clang-format on
  std::fflush(stdout);
}

KNNodeSpec KNDefaultAccessPolicy::GetListeningLocation() {
  BMessage specMessage;
  if (password != nullptr) specMessage.AddString("password", password);
  return KNNodeSpec("", bindAddress.c_str(), port, specMessage);
}

bool KNDefaultAccessPolicy::OkayToAcceptConnection(KNNodeSpec& identity) {
  if (password == nullptr) return true;
  const void* given;
  ssize_t givenSize;
  if (identity.GetConstSpecMessage().FindData("password", B_STRING_TYPE, 0, &given, &givenSize) !=
          B_OK ||
      givenSize <= 0) {
    return false;
  }
  return EqualInConstantTime(static_cast<const uint8*>(given), static_cast<size_t>(givenSize),
                             reinterpret_cast<const uint8*>(password), std::strlen(password) + 1);
}

bool KNDefaultAccessPolicy::OkayToWriteFile(const char* path) {
  return !knHasParentComponent(path);
}

bool KNDefaultAccessPolicy::OkayToReadFile(const char*) { return true; }

bool KNDefaultAccessPolicy::OkayToInstantiateObject(const BMessage&) { return true; }

int32 KNDefaultAccessPolicy::GetDefaultDebugLevel() { return debugLevel; }

int32 KNDefaultAccessPolicy::GetDefaultThreadPriority() { return threadPriority; }

int32 KNDefaultAccessPolicy::GetDefaultTransmissionEncoding() { return transmissionEncoding; }

int32 KNDefaultAccessPolicy::GetKeepAliveSeconds() const { return keepAliveSeconds; }

const char* KNDefaultAccessPolicy::GetAdvertisedHost() const { return advertisedHost; }

int32 KNDefaultAccessPolicy::KeepAliveSecondsOf(const KNAccessPolicy* policy) {
  const auto* settings = dynamic_cast<const KNDefaultAccessPolicy*>(policy);
  return settings != nullptr ? settings->keepAliveSeconds : KN_DEFAULT_KEEPALIVE_SECONDS;
}

const char* KNDefaultAccessPolicy::AdvertisedHostOf(const KNAccessPolicy* policy) {
  const auto* settings = dynamic_cast<const KNDefaultAccessPolicy*>(policy);
  return settings != nullptr ? settings->advertisedHost : nullptr;
}

bool KNDefaultAccessPolicy::OkayToAcceptCommandFromChild(const BMessage&) {
  return acceptChildCommands;
}

void KNDefaultAccessPolicy::_KNDefaultAccessPolicy1() {}
void KNDefaultAccessPolicy::_KNDefaultAccessPolicy2() {}
void KNDefaultAccessPolicy::_KNDefaultAccessPolicy3() {}
void KNDefaultAccessPolicy::_KNDefaultAccessPolicy4() {}
