/*
 * Wraps the dynamic loader: a library is opened by its path, or by a folder and file joined first,
 * and the handle that gives is then passed to the symbol lookup.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace vekt::fs::utils {

std::string AppendPath(std::string_view folder, std::string_view file) {
  std::string path(folder);
  if (!folder.empty() && !folder.ends_with('/') && !file.starts_with('/')) path += '/';
  return path.append(file);
}

void* LoadSO(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) fprintf(stderr, "Cannot open library, error: %s\n", dlerror());
  return handle;
}

void* LoadSO(std::string_view folder, std::string_view file) {
  return LoadSO(AppendPath(folder, file));
}

void* ResolveFunction(void* handle, const char* name) {
  // A symbol's value may be null, so only dlerror tells a failure.
  dlerror();
  // The call above drops any error left by an earlier loader call, which would otherwise be taken
  // for this lookup's.
  void* function = dlsym(handle, name);
  if (const char* error = dlerror()) {
    fprintf(stderr, "Cannot resolve function '%s()': %s, ignoring.\n", name, error);
    return nullptr;
  }
  return function;
}

}  // namespace vekt::fs::utils
