/*
 * Formats one report, prints it to standard output and flushes it.
 */
#include "knConnectionLog.h"

#include <cstdarg>
#include <cstdio>

void knConnectionPrint(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fflush(stdout);
}
