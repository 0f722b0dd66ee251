#include "cluster/settings/java_upcall.h"

#include "trace/trace.h"

namespace vekt::fs {
namespace {

thread_local JavaCallerFrame* t_callerFrame = nullptr;

}  // namespace

JavaCallerFrame::JavaCallerFrame(JNIEnv* env) : env_(env), outer_(t_callerFrame) {
  t_callerFrame = this;
}

JavaCallerFrame::~JavaCallerFrame() {
  t_callerFrame = outer_;
  if (kept_ == nullptr) return;
  // The native's own work may have left one of its own; the callback's is the one to report.
  if (env_->ExceptionCheck()) env_->ExceptionClear();
  env_->Throw(kept_);
  env_->DeleteGlobalRef(kept_);
}

bool TakeException(JNIEnv* env, const char* what) {
  if (!env->ExceptionCheck()) return false;
  jthrowable thrown = env->ExceptionOccurred();
  env->ExceptionClear();
  JavaCallerFrame* frame = t_callerFrame;
  if (frame != nullptr && frame->env_ == env) {
    if (frame->kept_ == nullptr && thrown != nullptr) {
      frame->kept_ = static_cast<jthrowable>(env->NewGlobalRef(thrown));
      if (env->ExceptionCheck()) env->ExceptionClear();
    }
  } else {
    VEKT_TRACE(JniCommon, Err, "%s: the Java method threw; its exception is cleared", what);
  }
  if (thrown != nullptr) env->DeleteLocalRef(thrown);
  return true;
}

namespace {

constinit thread_local int t_upcalls = 0;

}  // namespace

bool JavaUpcallFrame::OnThisThread() { return t_upcalls > 0; }

JavaUpcallFrame::JavaUpcallFrame(JNIEnv* env, jint localRefs, const char* what) : env_(env) {
  ++t_upcalls;
  pushed_ = env->PushLocalFrame(localRefs) == 0;
  if (!pushed_) {
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "%s: no room for %d local references", what,
               static_cast<int>(localRefs));
  }
}

JavaUpcallFrame::~JavaUpcallFrame() {
  if (pushed_) env_->PopLocalFrame(nullptr);
  --t_upcalls;
}

}  // namespace vekt::fs
