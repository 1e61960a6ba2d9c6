// The server program's start-up: its command line made into a policy
// archive, the server's policy built from that archive, the usage text, and
// the two roles of the program (a server, or a node process that a server
// started). Called from the program's main thread only.
#ifndef _KN_SERVER_STARTUP_H
#define _KN_SERVER_STARTUP_H

#include <Message.h>

#include <memory>
#include <string>

class KNAccessPolicy;
class knTLSCredentials;

// The exit status of a server that its command line keeps from starting.
constexpr int KN_EXIT_BAD_COMMAND_LINE = 2;

// The largest startup block a node process takes.
constexpr ssize_t KN_STARTUP_BLOCK_LIMIT = 102400;

// One string field per "name=value" argument after the program name, in
// order: the name is the text before the first '=', the value all the rest.
// Arguments without '=' are left out.
BMessage BuildPolicyArchive(int argc, char** argv);

// Whether a server may start with this command line, whose archive
// (BuildPolicyArchive) is `archive`. For the default policy: every value of a
// name it reads must parse, and "password-file" is read into a "password"
// field of the archive. Arguments it does not read (no '=', or another name;
// with a policy add-on only those without '=') get a warning each when a
// password guards the server (always, with an add-on); without one the
// server must not start, so that a typo never opens it. False after printing
// why.
bool knCheckServerArguments(int argc, char** argv, BMessage& archive);

// The password in the file at `path`: its text less one final line end.
// False, after printing why, when it cannot be read, is no regular file,
// grants any permission to group or others, is empty, too long or holds a
// zero byte.
bool knReadPasswordFile(const char* path, std::string* password);
// The same without a line: *whyNot says what is wrong ("is empty").
bool knReadPasswordFile(const char* path, std::string* password, std::string* whyNot);

// The server's TLS settings (tls-cert=, tls-key=, tls-ca=, read whatever
// policy it runs): each path made absolute in `archive` (node processes
// start elsewhere), then the credentials loaded into *credentials (null
// when none is given). False, after printing why, when only some are given
// or they cannot be used.
bool knLoadServerTLS(BMessage& archive, std::shared_ptr<const knTLSCredentials>* credentials);

// The usage text on standard output.
void knPrintUsage();

// The server's policy from its archive: the default policy, or, with a
// "policy" add-on path, the add-on's class (whose spec and class name are
// added to `archive` first). Null, after printing why, when there is none.
// The caller owns the result.
KNAccessPolicy* knMakeServerPolicy(BMessage& archive);

// The server: builds its policy from the arguments and serves until told to
// quit, with the soft limit of open descriptors raised to the hard one so
// that it can hold many connections. The program's exit status
// (KN_EXIT_BAD_COMMAND_LINE when its arguments, config files or cache
// directory keep it from starting).
int knRunServer(const char* programPath, char** environment, int argc, char** argv);

// A node process: takes the startup block waiting for the main thread and
// runs the node it describes until the node ends. The program's exit status.
int knRunNodeProcess();

#endif  // _KN_SERVER_STARTUP_H
