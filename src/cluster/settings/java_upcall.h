// Calls from native code into Java methods: each inside a local frame of its own, and what
// becomes of an exception that the Java method throws. Any thread.
//
// A Java exception left pending makes every later JNI call of its thread undefined, and local
// references made on a thread that the library attached to the VM live until it detaches. So an
// upcall pushes a frame for the references it makes and pops it after the call, and every Java
// call it makes is followed by TakeException:
//
//   - on a Java caller's thread, inside a native that holds a JavaCallerFrame, the first exception
//     is kept and thrown again when the native returns, after it has finished its work; later
//     ones are dropped;
//   - on any other thread (the library's own: flushers, refreshers, heartbeats) the exception is
//     traced and cleared.
//
// Either way the thread makes its next JNI call with no exception pending.
#pragma once

#include <jni.h>

namespace vekt::fs {

// Held by a native for the length of its body, on the Java caller's thread, so that exceptions of
// the upcalls it makes on that thread reach its caller. Frames nest; an upcall keeps its exception
// in the innermost. Declare it before anything whose release calls JNI, so that it ends last.
class JavaCallerFrame {
 public:
  explicit JavaCallerFrame(JNIEnv* env);
  JavaCallerFrame(const JavaCallerFrame&) = delete;
  JavaCallerFrame& operator=(const JavaCallerFrame&) = delete;
  // Throws the kept exception, if any, for the native's caller.
  ~JavaCallerFrame();

 private:
  friend bool TakeException(JNIEnv* env, const char* what);

  JNIEnv* const env_;
  JavaCallerFrame* const outer_;
  jthrowable kept_ = nullptr;  // a global reference
};

// Whether a Java exception was pending. If so it is cleared, and kept by the thread's caller frame
// or traced with `what`, as above.
bool TakeException(JNIEnv* env, const char* what);

// A local frame for one upcall, popped at the end of the scope with every reference made in it.
class JavaUpcallFrame {
 public:
  // Room for `localRefs` references. A frame that cannot be had is traced with `what`, and ok()
  // is false: the caller makes no Java call then.
  JavaUpcallFrame(JNIEnv* env, jint localRefs, const char* what);
  JavaUpcallFrame(const JavaUpcallFrame&) = delete;
  JavaUpcallFrame& operator=(const JavaUpcallFrame&) = delete;
  ~JavaUpcallFrame();

  bool ok() const { return pushed_; }

  // Whether the calling thread is inside an upcall of the library into Java: a callback, such as a
  // completion, that the Java code may call natives from.
  static bool OnThisThread();

 private:
  JNIEnv* const env_;
  bool pushed_ = false;
};

}  // namespace vekt::fs
