// The framework's version, which the server program reports (--version).
// Packaging sets it from the project's version.
#ifndef _KELPNET_VERSION_H
#define _KELPNET_VERSION_H

#define KELPNET_VERSION "0.9.0"

#endif  // _KELPNET_VERSION_H
