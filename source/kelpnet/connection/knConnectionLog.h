// The one-line reports of the connection code: printed to standard output
// and flushed at once, so that lines from different threads stay whole and
// show up while the process runs. Any thread may call.
#ifndef _KN_CONNECTION_LOG_H
#define _KN_CONNECTION_LOG_H

void knConnectionPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // _KN_CONNECTION_LOG_H
