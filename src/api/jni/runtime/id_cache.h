// The ids of a Java class that natives reach on any thread, looked up once for the process.
//
// `Ids` is a plain struct with a constructor `Ids(IdLookup&, Source...)` that looks its members
// up through the lookup, in order. The first member that cannot be found ends the look-up with
// one ERROR line and the call gets null, so a native never uses a null id. A cache built from a
// class name then stays incomplete for good; one built from an object stays unbuilt, since the
// failure may be that object's alone: the next object of another class builds it afresh. No Java
// exception is left pending by a failed look-up.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

#include "trace/trace.h"

namespace vekt::fs {

class IdLookup {
 public:
  // The class of `object`, or the class named `className`; either may fail.
  IdLookup(JNIEnv* env, jobject object) : env_(env) {
    if (object != nullptr) cls_ = env->GetObjectClass(object);
  }
  // Takes the local reference `cls`. A quiet look-up traces nothing.
  IdLookup(JNIEnv* env, jclass cls, bool quiet) : env_(env), quiet_(quiet) { cls_ = cls; }
  IdLookup(JNIEnv* env, const char* className) : env_(env) {
    cls_ = env->FindClass(className);
    ClearPending();
  }
  IdLookup(const IdLookup&) = delete;
  IdLookup& operator=(const IdLookup&) = delete;
  ~IdLookup() {
    if (cls_ != nullptr) env_->DeleteLocalRef(cls_);
  }

  JNIEnv* env() const { return env_; }
  jclass cls() const { return cls_; }
  bool complete() const { return complete_; }

  // Each traces `failure` and gives null when the class or an earlier member is missing.
  bool Class(const char* failure) { return Check(cls_ != nullptr, failure); }
  jfieldID Field(const char* name, const char* signature, const char* failure) {
    if (!complete_ || cls_ == nullptr) return Missing(failure);
    jfieldID id = env_->GetFieldID(cls_, name, signature);
    ClearPending();
    Check(id != nullptr, failure);
    return id;
  }
  jmethodID Method(const char* name, const char* signature, const char* failure) {
    if (!complete_ || cls_ == nullptr) return Missing(failure);
    jmethodID id = env_->GetMethodID(cls_, name, signature);
    ClearPending();
    Check(id != nullptr, failure);
    return id;
  }
  jmethodID StaticMethod(const char* name, const char* signature, const char* failure) {
    if (!complete_ || cls_ == nullptr) return Missing(failure);
    jmethodID id = env_->GetStaticMethodID(cls_, name, signature);
    ClearPending();
    Check(id != nullptr, failure);
    return id;
  }
  // A global reference to the class, or null; for the caller to keep or delete.
  jclass NewGlobalClass() {
    if (cls_ == nullptr) return nullptr;
    auto global = static_cast<jclass>(env_->NewGlobalRef(cls_));
    ClearPending();
    return global;
  }
  // A global reference to the class, which the cache keeps for the process.
  jclass GlobalClass(const char* failure) {
    if (!complete_ || cls_ == nullptr) return Missing(failure);
    auto global = static_cast<jclass>(env_->NewGlobalRef(cls_));
    ClearPending();
    Check(global != nullptr, failure);
    return global;
  }

 private:
  void ClearPending() {
    if (env_->ExceptionCheck()) env_->ExceptionClear();
  }
  std::nullptr_t Missing(const char* failure) {
    Check(false, failure);
    return nullptr;
  }
  bool Check(bool found, const char* failure) {
    if (!found && complete_) {
      if (!quiet_) VEKT_TRACE(JniCommon, Err, "%s", failure);
      complete_ = false;
    }
    return found;
  }

  JNIEnv* const env_;
  const bool quiet_ = false;
  jclass cls_ = nullptr;
  bool complete_ = true;
};

// One process-wide instance of `Ids`, built at the first call that can build it. Any thread.
template <typename Ids>
class IdCache {
 public:
  // The ids, or null when their look-up failed. `source` is the class name or an object of the
  // class. A null object builds nothing and answers null. An object whose class lacks a member
  // answers null and builds nothing; that class is remembered, so that the next object of it asks
  // nothing of the machine and traces nothing. An object outside the class whose ids were built
  // answers null, since those ids would not fit it. `failedBuild`, when given, is traced once
  // more by a call whose build failed.
  template <typename Source>
  const Ids* Get(JNIEnv* env, Source source, const char* failedBuild = nullptr) {
    constexpr bool kByName = std::is_convertible_v<Source, const char*>;
    if constexpr (!kByName) {
      if (source == nullptr) return nullptr;
    }
    if (Built* built = built_.load(std::memory_order_acquire)) return built->Answer(env, source);
    std::lock_guard lock(mutex_);
    if (Built* built = built_.load(std::memory_order_relaxed)) return built->Answer(env, source);
    if constexpr (!kByName) {
      if (OfFailedClass(env, source)) return nullptr;
    }
    IdLookup lookup(env, source);
    Ids ids(lookup);
    if constexpr (!kByName) {
      if (!lookup.complete()) {
        RememberFailed(env, lookup.NewGlobalClass());
        if (failedBuild != nullptr) VEKT_TRACE(JniCommon, Err, "%s", failedBuild);
        return nullptr;
      }
    }
    auto* built = new Built{ids, lookup.complete()};  // Kept for the process.
    if constexpr (!kByName) {
      Generalise(env, lookup.NewGlobalClass(), built);
      if (built->cls == nullptr) {  // No reference to be had: nothing is kept.
        delete built;
        return nullptr;
      }
      Forget(env);
    }
    if (!built->complete && failedBuild != nullptr) VEKT_TRACE(JniCommon, Err, "%s", failedBuild);
    built_.store(built, std::memory_order_release);
    return built->Answer(env, source);
  }

  // The ids for every element of `array`, with one test of the array's class in place of one per
  // element: an array whose elements are declared of the cached class, or of a class below it,
  // holds no other object. Null, nothing left pending, when the ids were not built from an object
  // yet, when the array may hold objects of other classes, and for a null array; the caller then
  // asks Get per element.
  const Ids* GetForElements(JNIEnv* env, jobjectArray array) {
    Built* built = built_.load(std::memory_order_acquire);
    if (built == nullptr || !built->complete || built->cls == nullptr || array == nullptr) {
      return nullptr;
    }
    jclass arrayCls = built->arrayCls.load(std::memory_order_acquire);
    if (arrayCls == nullptr) {
      std::lock_guard lock(mutex_);
      arrayCls = built->arrayCls.load(std::memory_order_relaxed);
      if (arrayCls == nullptr) {
        // The class of an array of the cached class: that of an empty one.
        jobjectArray empty = env->NewObjectArray(0, built->cls, nullptr);
        if (empty != nullptr) {
          jclass local = env->GetObjectClass(empty);
          arrayCls = static_cast<jclass>(env->NewGlobalRef(local));  // Kept for the process.
          env->DeleteLocalRef(local);
          env->DeleteLocalRef(empty);
        }
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (arrayCls == nullptr) return nullptr;
        built->arrayCls.store(arrayCls, std::memory_order_release);
      }
    }
    return env->IsInstanceOf(array, arrayCls) == JNI_TRUE ? &built->ids : nullptr;
  }

 private:
  struct Built {
    Ids ids;
    bool complete;
    jclass cls = nullptr;  // Built from an object: its class, which every later object must be of.
    std::atomic<jclass> arrayCls = nullptr;  // The class of arrays of `cls`, once asked for.

    template <typename Source>
    const Ids* Answer(JNIEnv* env, Source source) const {
      if (!complete) return nullptr;
      if constexpr (!std::is_convertible_v<Source, const char*>) {
        if (env->IsInstanceOf(source, cls) != JNI_TRUE) {
          VEKT_TRACE(JniCommon, Err, "An object of another class than the cached one was passed");
          return nullptr;
        }
      }
      return &ids;
    }
  };

  // Moves `built` up to the most general superclass below java.lang.Object that still has every
  // member. Methods looked up there dispatch to the overrides of any subclass, so the ids serve
  // every object of the hierarchy, whichever came first. `cls` is a global reference, or null.
  static void Generalise(JNIEnv* env, jclass cls, Built* built) {
    const jclass root = env->FindClass("java/lang/Object");
    if (env->ExceptionCheck()) env->ExceptionClear();
    while (cls != nullptr && root != nullptr) {
      const jclass super = env->GetSuperclass(cls);
      if (super == nullptr || env->IsSameObject(super, root)) {
        if (super != nullptr) env->DeleteLocalRef(super);
        break;
      }
      IdLookup higher(env, super, /*quiet=*/true);
      Ids ids(higher);
      if (!higher.complete()) break;
      const jclass global = higher.NewGlobalClass();
      if (global == nullptr) break;
      built->ids = ids;
      env->DeleteGlobalRef(cls);
      cls = global;
    }
    if (root != nullptr) env->DeleteLocalRef(root);
    built->cls = cls;
  }

  // Whether `object` is of the class whose look-up failed last; an object of a subclass is not,
  // as the subclass may add what was missing. Under `mutex_`.
  bool OfFailedClass(JNIEnv* env, jobject object) const {
    if (failed_ == nullptr) return false;
    const jclass cls = env->GetObjectClass(object);
    const bool same = cls != nullptr && env->IsSameObject(cls, failed_) == JNI_TRUE;
    if (cls != nullptr) env->DeleteLocalRef(cls);
    return same;
  }
  // Takes the global reference `cls`, or null. Under `mutex_`.
  void RememberFailed(JNIEnv* env, jclass cls) {
    Forget(env);
    failed_ = cls;
  }
  void Forget(JNIEnv* env) {
    if (failed_ != nullptr) env->DeleteGlobalRef(failed_);
    failed_ = nullptr;
  }

  std::mutex mutex_;
  std::atomic<Built*> built_ = nullptr;
  jclass failed_ = nullptr;  // Global; the one class remembered, so it holds one class loaded.
};

}  // namespace vekt::fs
