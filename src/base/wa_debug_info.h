#pragma once

#include <atomic>
#include <source_location>

namespace vekt::fs {

// Where an asynchronous operation last was, for the dump of operations in flight. Its owner records
// while another thread may read; a reader can pair the file of one step with the line of the next.
class WADebugInfo {
 public:
  WADebugInfo() = default;
  WADebugInfo(const WADebugInfo& other) { *this = other; }
  WADebugInfo& operator=(const WADebugInfo& other) {
    Record(other.fileName(), other.lineno());
    return *this;
  }

  // Records the caller's position.
  void Record(std::source_location where = std::source_location::current()) {
    Record(where.file_name(), static_cast<int>(where.line()));
  }

  // `fileName` must live as long as the process.
  void Record(const char* fileName, int lineno) {
    lineno_.store(lineno, std::memory_order_relaxed);
    fileName_.store(fileName, std::memory_order_release);
  }

  void Clear() { Record(nullptr, 0); }

  bool stackValid() const { return fileName() != nullptr; }
  const char* fileName() const { return fileName_.load(std::memory_order_acquire); }
  int lineno() const { return lineno_.load(std::memory_order_relaxed); }

 private:
  std::atomic<const char*> fileName_{nullptr};
  std::atomic<int> lineno_{0};
};

}  // namespace vekt::fs
