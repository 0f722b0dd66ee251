// Server addresses that Java hands over for a container, as the container cache takes them.
#pragma once

#include <jni.h>

#include <cstdint>
#include <vector>

#include "base/ip_addr.h"
#include "file/path/file_opener.h"

namespace vekt::fs {

// Address i at port i. An element that is null or of neither 4 nor 16 bytes is an empty address;
// with fewer ports than addresses nothing is taken, and that is traced. Java's arrays are read
// once, in the constructor.
class JavaServers {
 public:
  JavaServers(JNIEnv* env, jobjectArray ips, jintArray ports);

  KnownServers get() const { return {ips_.data(), ports_.data(), static_cast<int>(ips_.size())}; }
  int count() const { return static_cast<int>(ips_.size()); }

 private:
  std::vector<IpAddr> ips_;
  std::vector<uint16_t> ports_;
};

}  // namespace vekt::fs
