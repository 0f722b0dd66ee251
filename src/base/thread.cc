/*
 * Runs a function on a named POSIX thread and keeps its handle until Join or Detach gives it up.
 * Start packs name and body into a heap-allocated Launch, which RunThread takes over and frees
 * after the body returns. The optional start check comes before anything is allocated, so a
 * refused start leaves nothing to undo.
 */
#include "base/thread.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "base/scope_exit.h"

namespace vekt::fs {
namespace {

std::atomic<ThreadStartCheck> g_startCheck = nullptr;

// Linux allows 16 bytes with the zero and rejects a longer name outright.
std::string KernelName(std::string_view name) { return std::string(name.substr(0, 15)); }

struct Launch {
  std::string name;
  std::function<void()> body;
};

void* RunThread(void* arg) {
  const std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  SetCurrentThreadName(launch->name);
  launch->body();
  return nullptr;
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must end before its handle is overwritten, or nobody could join it.
    Join();
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

int Thread::Start(std::string_view name, std::function<void()> body, size_t stackSize) {
  if (joinable()) return EBUSY;
  if (const ThreadStartCheck check = g_startCheck.load(std::memory_order_acquire)) {
    if (const int err = check(name)) return err;
  }

  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr)) return err;
  ScopeExit destroyAttr([&] { pthread_attr_destroy(&attr); });
  if (stackSize != 0) {
    if (int err = pthread_attr_setstacksize(&attr, stackSize)) return err;
  }

  auto launch = std::make_unique<Launch>(Launch{std::string(name), std::move(body)});
  pthread_t handle;
  if (int err = pthread_create(&handle, &attr, RunThread, launch.get())) return err;
  // The new thread owns the Launch now and may already have freed it, so it must not be read here.
  // On a failed create the unique_ptr still frees it.
  static_cast<void>(launch.release());
  handle_ = handle;

  // Named from both sides: the name is there when the body starts and when this call returns.
  pthread_setname_np(handle, KernelName(name).c_str());
  return 0;
}

void Thread::Join() {
  if (!joinable()) return;
  if (pthread_equal(*handle_, pthread_self())) return Detach();
  pthread_join(*handle_, nullptr);
  handle_.reset();
}

void Thread::Detach() {
  if (!joinable()) return;
  pthread_detach(*handle_);
  handle_.reset();
}

int StartDetachedThread(std::string_view name, std::function<void()> body, size_t stackSize) {
  Thread thread;
  const int err = thread.Start(name, std::move(body), stackSize);
  // Clears the handle so that the destructor does not join; after a failed start it does nothing.
  thread.Detach();
  return err;
}

void SetThreadStartCheck(ThreadStartCheck check) {
  g_startCheck.store(check, std::memory_order_release);
}

void SetCurrentThreadName(std::string_view name) {
  pthread_setname_np(pthread_self(), KernelName(name).c_str());
}

}  // namespace vekt::fs
