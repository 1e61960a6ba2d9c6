// The server program's start-up: its command line made into a policy
// archive, the server's policy built from that archive, the usage text, and
// the two roles of the program (a server, or a node process that a server
// started). Called from the program's main thread only.
#ifndef _KN_SERVER_STARTUP_H
#define _KN_SERVER_STARTUP_H

#include <Message.h>

class KNAccessPolicy;

// The largest startup block a node process takes.
constexpr ssize_t KN_STARTUP_BLOCK_LIMIT = 102400;

// One string field per "name=value" argument after the program name, in
// order: the name is the text before the first '=', the value all the rest.
// Arguments without '=' are left out.
BMessage BuildPolicyArchive(int argc, char** argv);

// The usage text on standard output.
void knPrintUsage();

// The server's policy from its archive: the default policy, or, with a
// "policy" add-on path, the add-on's class (whose spec and class name are
// added to `archive` first). Null, after printing why, when there is none.
// The caller owns the result.
KNAccessPolicy* knMakeServerPolicy(BMessage& archive);

// The server: builds its policy from the arguments and serves until told to
// quit. The program's exit status.
int knRunServer(const char* programPath, char** environment, int argc, char** argv);

// A node process: takes the startup block waiting for the main thread and
// runs the node it describes until the node ends. The program's exit status.
int knRunNodeProcess();

#endif  // _KN_SERVER_STARTUP_H
