// Add-on images: shared objects behind image ids.
#include <dlfcn.h>
#include <image.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {

struct knImageTable {
  std::mutex lock;
  std::map<image_id, void*> handles;  // guarded by lock
  image_id lastId = 0;                // guarded by lock
};

// Never destroyed: add-ons may be unloaded while the process exits.
knImageTable& Table() {
  static knImageTable* table = new knImageTable;
  return *table;
}

}  // namespace

image_id load_add_on(const char* path) {
  if (path == nullptr || *path == '\0') return B_BAD_VALUE;
  // The loader searches its library path for a name without "/"; an add-on
  // path means a file, so make it one.
  std::string file = std::string(path).find('/') == std::string::npos ? std::string("./") + path
                                                                      : std::string(path);
  // dlopen runs the add-on's constructors, which may call back into the
  // kits: no lock is held around it.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    std::printf("load_add_on: %s\n", reason ? reason : file.c_str());
    std::fflush(stdout);
    return B_ERROR;
  }
  knImageTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  if (table.lastId == INT32_MAX) {
    dlclose(handle);
    return B_NO_MEMORY;
  }
  image_id id = ++table.lastId;
  table.handles.emplace(id, handle);
  return id;
}

status_t unload_add_on(image_id image) {
  void* handle;
  {
    knImageTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.handles.find(image);
    if (found == table.handles.end()) return B_BAD_IMAGE_ID;
    handle = found->second;
    table.handles.erase(found);
  }
  return dlclose(handle) == 0 ? B_OK : B_ERROR;
}

status_t get_image_symbol(image_id image, const char* name, int32 /*symbolType*/, void** location) {
  if (name == nullptr || location == nullptr) return B_BAD_VALUE;
  knImageTable& table = Table();
  // Held across dlsym so the image cannot be closed under it; dlsym runs no
  // add-on code.
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.handles.find(image);
  if (found == table.handles.end()) return B_BAD_IMAGE_ID;
  dlerror();
  void* address = dlsym(found->second, name);
  if (dlerror() != nullptr) return B_MISSING_SYMBOL;
  *location = address;
  return B_OK;
}
