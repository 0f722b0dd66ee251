#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace vekt::fs {

// The process belongs to a secure cluster: connections that peers open carry secure frames.
inline constinit std::atomic<bool> partOfSecureCluster = false;

// Set by an embedding program: every binding to a named cluster is secure.
inline constinit std::atomic<bool> isSecurityEnabled = false;

// The settings that all bindings of the process share. Any thread may use them.
class BindingSettings {
 public:
  static constexpr int MaxTimeout = 300;

  static int TimeoutSeconds() { return timeoutSeconds_; }
  static void SetTimeoutSeconds(int seconds) { timeoutSeconds_ = seconds; }
  static uint64_t TimeoutMillis() { return std::max(TimeoutSeconds(), 0) * uint64_t{1000}; }

  // When above 0, the time-out of a call on a binding that is not connected.
  static int ConnectTimeoutMillis() { return connectTimeoutMillis_; }
  static void SetConnectTimeoutMillis(int millis) {
    connectTimeoutMillis_ = static_cast<int>(std::min<int64_t>(millis, TimeoutMillis()));
  }

  // A binding that has made no call for this many tenths of a second connects afresh; 0 is never.
  static uint32_t BindingInactiveThreshold() { return inactiveThreshold100Millis_; }
  static void SetBindingInactiveThreshold(uint32_t seconds) {
    const uint32_t idle = seconds * 3 / 4;
    inactiveThreshold100Millis_ = idle == 0 ? 0 : std::max<uint32_t>(idle, MaxTimeout) * 10;
  }

 private:
  static inline constinit std::atomic<int> timeoutSeconds_ = MaxTimeout;
  static inline constinit std::atomic<int> connectTimeoutMillis_ = 0;
  static inline constinit std::atomic<uint32_t> inactiveThreshold100Millis_ = 0;
};

}  // namespace vekt::fs
