#pragma once

#include <string>
#include <string_view>

// Libraries loaded at run time. Failures give null and a line on standard error.

namespace vekt::fs::utils {

// Joins the two, adding a '/' unless one of them brings it or `folder` is empty.
std::string AppendPath(std::string_view folder, std::string_view file);

// The handle is the caller's.
void* LoadSO(const std::string& path);
void* LoadSO(std::string_view folder, std::string_view file);

void* ResolveFunction(void* handle, const char* name);

}  // namespace vekt::fs::utils
