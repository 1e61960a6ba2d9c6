// Add-on images and processes started from program files. Safe from any
// thread.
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
// given arguments and environment (envp may be NULL for an empty one). The
// process stays stopped before its main until resume_thread is called on the
// returned id, so send_data can hand it a block first; nothing travels on
// its argv or environment but what the caller gives. Returns the id of its
// main thread, usable with resume_thread, kill_thread, send_data and
// wait_for_thread (which gives the process's exit status). Finished
// processes are reaped even when nobody waits for them.
thread_id load_image(int32 argc, const char** argv, const char** envp);

// Loads a shared object as an add-on image (RTLD_NOW | RTLD_LOCAL). Returns
// its id or a negative error; the loader's message goes to standard output.
image_id load_add_on(const char* path);
status_t unload_add_on(image_id image);

// Looks up a symbol of an add-on image. B_OK when found.
status_t get_image_symbol(image_id image, const char* name, int32 symbolType, void** location);

#endif  // _IMAGE_H
