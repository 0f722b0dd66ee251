// The closes of Java handles: a close from a callback of a call that holds the handle on the same
// thread, and a close while a call of another thread waits inside the object for the close to
// wake it. Each ends the handle at once and closes the object once, after the last use.

#include "api/jni/java_handles.h"

#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cluster/settings/java_upcall.h"

namespace vekt::fs {
namespace {

// An object whose use may wait until its owner's close wakes it.
struct WakeableObject {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  bool waiting = false;
  int closes = 0;

  void Wake() {
    const std::lock_guard lock(mutex);
    woken = true;
    cv.notify_all();
  }
  void WaitForWake() {
    std::unique_lock lock(mutex);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return woken; });
  }
};

bool CloseWakeable(jlong handle) {
  return CloseJavaHandle<WakeableObject>(
      handle, JavaHandleKind::kProducer, [](WakeableObject* w) { w->Wake(); },
      [](WakeableObject* w) { ++w->closes; });
}

TEST(JavaHandleClose, FromACallbackOfItsOwnCallEndsTheHandleAndClosesAsTheCallEnds) {
  WakeableObject object;
  const jlong handle = AddJavaHandle(&object, JavaHandleKind::kProducer);
  ASSERT_NE(handle, 0);
  {
    const JavaHandleUse<WakeableObject> call(handle, JavaHandleKind::kProducer);
    ASSERT_EQ(call.get(), &object);
    {
      // The call's callback, itself holding the handle as a nested call would, closes it.
      const JavaHandleUse<WakeableObject> callback(handle, JavaHandleKind::kProducer);
      ASSERT_EQ(callback.get(), &object);
      EXPECT_TRUE(CloseWakeable(handle));
      EXPECT_TRUE(object.woken);
      EXPECT_EQ(JavaHandleUse<WakeableObject>(handle, JavaHandleKind::kProducer).get(), nullptr);
      EXPECT_FALSE(CloseWakeable(handle));
    }
    // The call goes on with its object, which is not yet closed.
    EXPECT_EQ(object.closes, 0);
  }
  EXPECT_EQ(object.closes, 1);
  EXPECT_FALSE(CloseWakeable(handle));
  EXPECT_EQ(object.closes, 1);
}

TEST(JavaHandleClose, EndsTheHandleAndWakesACallThatWaitsInsideBeforeWaitingForIt) {
  for (const bool selfClose : {false, true}) {
    SCOPED_TRACE(selfClose ? "closed by a callback of another call" : "closed");
    WakeableObject object;
    const jlong handle = AddJavaHandle(&object, JavaHandleKind::kProducer);
    ASSERT_NE(handle, 0);
    std::atomic<bool> refusedMeanwhile{false};
    std::thread waiter([&] {
      const JavaHandleUse<WakeableObject> use(handle, JavaHandleKind::kProducer);
      ASSERT_EQ(use.get(), &object);
      object.WaitForWake();
      // Woken by the close, which has ended the handle first.
      refusedMeanwhile =
          JavaHandleUse<WakeableObject>(handle, JavaHandleKind::kProducer).get() == nullptr;
      EXPECT_EQ(object.closes, 0);
    });
    {
      std::unique_lock lock(object.mutex);
      object.cv.wait(lock, [&] { return object.waiting; });
    }
    if (selfClose) {
      // The close is left to the end of this thread's call, which then waits for the other's.
      {
        const JavaHandleUse<WakeableObject> call(handle, JavaHandleKind::kProducer);
        ASSERT_EQ(call.get(), &object);
        EXPECT_TRUE(CloseWakeable(handle));
      }
    } else {
      EXPECT_TRUE(CloseWakeable(handle));
    }
    EXPECT_EQ(object.closes, 1);
    waiter.join();
    EXPECT_TRUE(refusedMeanwhile);
    EXPECT_EQ(object.closes, 1);
  }
}

// A JNIEnv for a frame of an upcall, with no Java behind it: a frame costs nothing here.
JNIEnv* FrameOnlyEnv() {
  static JNINativeInterface_ functions = [] {
    JNINativeInterface_ made{};
    made.PushLocalFrame = [](JNIEnv*, jint) -> jint { return 0; };
    made.PopLocalFrame = [](JNIEnv*, jobject) -> jobject { return nullptr; };
    return made;
  }();
  static JNIEnv env{&functions};
  return &env;
}

// A call holds the handle and waits for a completion, as a blocking put waits out its rows'; the
// completion's callback into Java closes the handle on its own thread. The close ends the handle
// at once and returns, and the object is closed once, as the call ends, on the call's thread.
TEST(JavaHandleClose, FromACallbackThatACallOfAnotherThreadWaitsForClosesAsThatCallEnds) {
  WakeableObject object;
  const jlong handle = AddJavaHandle(&object, JavaHandleKind::kProducer);
  ASSERT_NE(handle, 0);
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, completed = false, closeReturned = false;
  std::thread::id closedOn;
  std::thread call([&] {
    const JavaHandleUse<WakeableObject> use(handle, JavaHandleKind::kProducer);
    ASSERT_EQ(use.get(), &object);
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return completed; });
  });
  std::thread completion([&] {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return holding; });
    }
    const JavaUpcallFrame frame(FrameOnlyEnv(), 4, "a completion");
    EXPECT_TRUE(CloseJavaHandle<WakeableObject>(
        handle, JavaHandleKind::kProducer, [](WakeableObject* w) { w->Wake(); },
        [&](WakeableObject* w) {
          ++w->closes;
          closedOn = std::this_thread::get_id();
        }));
    const std::lock_guard lock(mutex);
    closeReturned = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    const bool returned =
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return closeReturned; });
    EXPECT_TRUE(returned) << "the close waits for the call that waits for its callback";
    EXPECT_EQ(object.closes, 0) << "closed under the call that holds it";
    completed = true;  // The callback has returned: the call ends.
    changed.notify_all();
  }
  const std::thread::id callThread = call.get_id();
  call.join();
  completion.join();
  EXPECT_EQ(object.closes, 1);
  EXPECT_EQ(closedOn, callThread);
  EXPECT_EQ(JavaHandleUse<WakeableObject>(handle, JavaHandleKind::kProducer).get(), nullptr);
}

TEST(JavaHandleClose, OfOneHandleRacedByEightThreadsClosesItOnce) {
  for (int round = 0; round < 50; ++round) {
    WakeableObject object;
    const jlong handle = AddJavaHandle(&object, JavaHandleKind::kProducer);
    ASSERT_NE(handle, 0);
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const JavaHandleUse<WakeableObject> use(handle, JavaHandleKind::kProducer);
        if (t % 2 == 0 && use.get() != nullptr) {
          EXPECT_EQ(use.get()->closes, 0);
        }
        if (CloseWakeable(handle)) ++ended;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(object.closes, 1);
  }
}

}  // namespace
}  // namespace vekt::fs
