// The server's own settings, read before its policy is built: config=FILE
// (name=value lines taken after the command line's words, so that the
// command line wins where both name a value) and cache=DIR (the directory
// the server and its node processes work and cache in). Called from the
// program's main thread only.
#ifndef _KN_SERVER_SETTINGS_H
#define _KN_SERVER_SETTINGS_H

#include <Message.h>

#include <string>
#include <vector>

// The command line's words after the program name, then the lines of every
// config= file. False, with `error` saying why, when a file cannot be read
// or holds a line that is no name=value.
bool knReadServerWords(int argc, char** argv, std::vector<std::string>& words, std::string& error);

// Applies cache= of the policy archive: changes to the cache directory.
// False, with `error` saying why, when it cannot.
bool knApplyServerSettings(BMessage& archive, std::string& error);

#endif  // _KN_SERVER_SETTINGS_H
