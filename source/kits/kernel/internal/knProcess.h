// What the thread calls do with the id of a process made by load_image: the
// process's side of resume_thread, kill_thread, send_data and has_data.
// Internal to the kits; safe from any thread.
#ifndef KN_PROCESS_H
#define KN_PROCESS_H

#include "knThreadTable.h"

status_t knResumeProcess(const knThreadRef& process);
status_t knKillProcess(const knThreadRef& process);
status_t knSendToProcess(const knThreadRef& process, int32 code, const void* buffer, size_t size);
bool knProcessHasData(const knThreadRef& process);

#endif  // KN_PROCESS_H
