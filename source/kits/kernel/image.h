// Add-on images and processes started from program files. Safe from any
// thread. An image id stays valid until unload_add_on; a process id is a
// thread id (see OS.h) with the same lifetime rules.
#ifndef _IMAGE_H
#define _IMAGE_H

#include <OS.h>

typedef int32 image_id;

enum {
  B_SYMBOL_TYPE_DATA = 0x1,
  B_SYMBOL_TYPE_TEXT = 0x2,
  B_SYMBOL_TYPE_ANY = 0x5,
};

// Starts the program argv[0] (a path, as given) as a new process with the
// `argc` arguments of `argv` and the environment `envp` (NULL for an empty
// one). A program linked to the kits stays stopped before its main (and
// before its own static constructors) until resume_thread is called on the
// returned id, so send_data can hand it blocks first; if its starter kills
// it or ends before resume_thread, it exits without running main. Nothing
// travels on its argv or environment but what the caller gives (the kits'
// own hand-over variable is removed before main). Returns the id of its main
// thread, usable with resume_thread, kill_thread, send_data, has_data,
// get_thread_info (whose `team` is the process id) and wait_for_thread
// (which gives the exit status); or a negative error when the program cannot
// be started (B_ENTRY_NOT_FOUND, B_PERMISSION_DENIED, ...). Finished
// processes are reaped even when nobody waits for them.
thread_id load_image(int32 argc, const char** argv, const char** envp);

// Loads a shared object as an add-on image (RTLD_NOW | RTLD_LOCAL); a path
// without "/" is taken relative to the working directory, never searched
// for. Returns its id, or B_ERROR after printing "load_add_on: " and the
// loader's message as one line on standard output.
image_id load_add_on(const char* path);
// B_BAD_IMAGE_ID for an unknown id.
status_t unload_add_on(image_id image);

// Looks up a symbol of an add-on image (any `symbolType`). B_OK when found,
// B_MISSING_SYMBOL otherwise; `location` is left alone on failure.
status_t get_image_symbol(image_id image, const char* name, int32 symbolType, void** location);

#endif  // _IMAGE_H
