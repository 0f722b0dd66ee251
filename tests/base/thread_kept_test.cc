#include "base/thread_kept.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// Counts its lives, so that a test sees how many were made and whether each was freed.
template <int kSite>
struct Counted {
  Counted() { ++made; }
  ~Counted() {
    value = -1;
    ++freed;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  int value = 0;
  static inline std::atomic<int> made = 0;
  static inline std::atomic<int> freed = 0;
};

TEST(ThreadKept, EachThreadKeepsOneObjectFromUseToUseAndFreesItAtItsEnd) {
  using Kept = Counted<1>;
  const int made = Kept::made;
  const int freed = Kept::freed;
  std::thread([] {
    Kept* first = ThreadKept<Kept>::Live();
    ASSERT_NE(first, nullptr);
    first->value = 7;
    for (int i = 0; i < 100; ++i) {
      const ThreadKept<Kept>::Use use;
      EXPECT_EQ(&*use, first);
      EXPECT_EQ(use->value, 7);
      EXPECT_EQ(&ThreadKept<Kept>::Lasting(), first);
    }
    // Another tag is another object, and another thread has its own.
    EXPECT_NE((&ThreadKept<Kept, int>::Lasting()), first);
    std::thread([first] { EXPECT_NE(ThreadKept<Kept>::Live(), first); }).join();
  }).join();
  EXPECT_EQ(Kept::made - made, 3);
  EXPECT_EQ(Kept::freed - freed, 3);
}

// What a thread-local destructor that runs after the thread's kept objects are gone gets from
// each form.
struct LateUses {
  bool liveIsNull = false;
  int useValue = -2;
  int lastingSecond = -2;
  bool lastingIsOwn = false;
};

struct UsesAtItsEnd {
  using Kept = Counted<2>;
  ~UsesAtItsEnd() {
    if (out == nullptr) return;
    out->liveIsNull = ThreadKept<Kept>::Live() == nullptr;
    {
      const ThreadKept<Kept>::Use use;
      out->useValue = use->value;
      use->value = 5;
    }
    const ThreadKept<Kept>::Use again;
    // A fresh one each time, not the one the last use left.
    if (again->value != 0) out->useValue = again->value;
    Kept& lasting = ThreadKept<Kept>::Lasting();
    out->lastingIsOwn = &lasting != thread;
    lasting.value = 9;
    out->lastingSecond = ThreadKept<Kept>::Lasting().value;
  }
  LateUses* out = nullptr;
  Kept* thread = nullptr;
};

TEST(ThreadKept, AUseAfterTheThreadsObjectIsGoneGetsAWorkingOneThatIsFreed) {
  using Kept = UsesAtItsEnd::Kept;
  const int made = Kept::made;
  const int freed = Kept::freed;
  LateUses late;
  std::thread([&late] {
    // Made before the kept object, so destroyed after it.
    thread_local UsesAtItsEnd atEnd;
    atEnd.out = &late;
    atEnd.thread = ThreadKept<Kept>::Live();
    atEnd.thread->value = 3;
  }).join();
  EXPECT_TRUE(late.liveIsNull);
  EXPECT_EQ(late.useValue, 0);
  EXPECT_TRUE(late.lastingIsOwn);
  EXPECT_EQ(late.lastingSecond, 9);
  // The thread's, two of single uses and the late one: all freed.
  EXPECT_EQ(Kept::made - made, 4);
  EXPECT_EQ(Kept::freed - freed, 4);
}

// A thread whose first use of a site comes from a key destructor, after its thread-local
// destructors have run: the object it gets works from use to use, and is freed when the thread
// ends, as is the late one a use after that makes. What the object holds is on the heap, so that
// the address sanitizer's leak check sees it too.
struct KeyEndUses {
  struct Kept : Counted<3> {
    std::unique_ptr<char[]> bytes;
  };
  pthread_key_t key{};
  int calls = 0;
  bool firstWorks = false;
  bool lateWorks = false;
};

// The C library keeps a record of each thread-local destructor it is given, and never frees one
// given after the thread's have run, as the first use from a key destructor does: that record alone
// is left out of the leak check.
struct LibraryRecordUnchecked {
#if defined(__SANITIZE_ADDRESS__)
  LibraryRecordUnchecked() { __lsan_disable(); }
  ~LibraryRecordUnchecked() { __lsan_enable(); }
#endif
};

void UseAtKeyEnd(void* arg) {
  auto* uses = static_cast<KeyEndUses*>(arg);
  using Kept = KeyEndUses::Kept;
  ++uses->calls;
  if (uses->calls == 1) {
    Kept* first = nullptr;
    {
      [[maybe_unused]] const LibraryRecordUnchecked unchecked;
      first = ThreadKept<Kept>::Live();
    }
    if (first != nullptr) {
      first->value = 4;
      first->bytes = std::make_unique<char[]>(size_t{1} << 20);
      const ThreadKept<Kept>::Use use;
      uses->firstWorks = &*use == first && ThreadKept<Kept>::Lasting().value == 4;
    }
  } else if (ThreadKept<Kept>::Live() == nullptr) {
    Kept& late = ThreadKept<Kept>::Lasting();
    uses->lateWorks = late.value == 0 && late.bytes == nullptr;
    late.value = 6;
    late.bytes = std::make_unique<char[]>(size_t{1} << 20);
    uses->lateWorks = uses->lateWorks && ThreadKept<Kept>::Lasting().value == 6;
    return;
  }
  // Called again in the next round, once the thread's object is freed.
  pthread_setspecific(uses->key, uses);
}

TEST(ThreadKept, AFirstUseFromAKeyDestructorIsFreedWhenTheThreadEnds) {
  using Kept = KeyEndUses::Kept;
  const int made = Kept::made;
  const int freed = Kept::freed;
  KeyEndUses uses;
  ASSERT_EQ(pthread_key_create(&uses.key, UseAtKeyEnd), 0);
  std::thread([&uses] { pthread_setspecific(uses.key, &uses); }).join();
  pthread_key_delete(uses.key);
  EXPECT_TRUE(uses.firstWorks);
  EXPECT_TRUE(uses.lateWorks);
  EXPECT_LE(uses.calls, 3);
  // The thread's and the late one: both freed.
  EXPECT_EQ(Kept::made - made, 2);
  EXPECT_EQ(Kept::freed - freed, 2);
}

// A main thread that ends with pthread_exit runs its key destructors first, and its thread-local
// ones only after, in the exit that the last thread makes: the object the key ends is not ended
// again, and the later thread-local destructor finds it gone.
struct EndsOnMain {
  ~EndsOnMain() {
    dprintf(1, "object ended, live %s\n",
            ThreadKept<EndsOnMain>::Live() == nullptr ? "null" : "set");
  }
};

struct UsesAfterMainEnds {
  ~UsesAfterMainEnds() {
    dprintf(1, "later use, live %s\n", ThreadKept<EndsOnMain>::Live() == nullptr ? "null" : "set");
  }
};

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ThreadKept, AMainThreadEndedByPthreadExitEndsItsObjectOnce) {
  if (getenv("VEKT_TEST_THREAD_KEPT_MAIN_EXIT") != nullptr) {
    // A thread-local made before the kept object is destroyed after it.
    thread_local UsesAfterMainEnds later;
    (void)&later;
    if (ThreadKept<EndsOnMain>::Live() == nullptr) std::abort();
#if defined(__SANITIZE_ADDRESS__)
    // The exit never returns to the harness that would delete this test object.
    __lsan_ignore_object(this);
#endif
    pthread_exit(nullptr);
  }
  // The exit unwinds through the test's frames, which must not catch it.
  test::Subprocess child(
      {"/proc/self/exe", "--gtest_filter=ThreadKept.AMainThreadEndedByPthreadExitEndsItsObjectOnce",
       "--gtest_catch_exceptions=0"},
      {"VEKT_TEST_THREAD_KEPT_MAIN_EXIT=1"});
  child.CloseInput();
  const std::string output = child.ReadAll();
  EXPECT_EQ(child.Wait(), 0) << output;
  EXPECT_EQ(Occurrences(output, "object ended, live null\n"), 1) << output;
  EXPECT_EQ(Occurrences(output, "object ended"), 1) << output;
  EXPECT_EQ(Occurrences(output, "later use, live null\n"), 1) << output;
}

}  // namespace
}  // namespace vekt::fs
