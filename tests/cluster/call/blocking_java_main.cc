// Runs a step that calls into Java on a blocking thread, lets that thread's idle life pass, and
// prints whether the virtual machine still counts it among its live threads once it has ended.
#include <jni.h>
#include <semaphore.h>
#include <time.h>

#include <cstdio>

#include "base/clock.h"
#include "cluster/call/blocking_pool.h"
#include "cluster/settings/java_vm.h"
#include "tests/api/hdfs/java_machine.h"

namespace {

using vekt::fs::AsyncTask;

// Every timed wait is over as soon as it starts: an idle thread's life passes at once.
class HurriedClock final : public vekt::fs::Clock {
 public:
  uint64_t WallMicros() override { return Now(CLOCK_REALTIME); }
  uint64_t MonotonicMicros() override { return Now(CLOCK_MONOTONIC); }
  bool Wait(std::condition_variable&, std::unique_lock<std::mutex>&, uint64_t,
            const std::function<bool()>& done) override {
    return done();
  }
  int PollTimeoutMillis(int millis) override { return millis; }

 private:
  static uint64_t Now(clockid_t which) {
    timespec now = {};
    clock_gettime(which, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
  }
};

struct Step {
  jobject thread = nullptr;  // The Java thread that the blocking thread became.
  sem_t ended;
};

// Posts once its thread has ended, whatever that thread did before it.
struct ThreadEnd {
  ~ThreadEnd() {
    if (step != nullptr) sem_post(&step->ended);
  }
  Step* step = nullptr;
};
thread_local ThreadEnd t_end;

void CallIntoJava(void* arg, int) {
  auto* const step = static_cast<Step*>(arg);
  t_end.step = step;
  JNIEnv* const env = vekt::fs::GetJniEnv();
  jclass threads = env->FindClass("java/lang/Thread");
  jmethodID current = env->GetStaticMethodID(threads, "currentThread", "()Ljava/lang/Thread;");
  jobject me = env->CallStaticObjectMethod(threads, current);
  if (env->ExceptionCheck()) return env->ExceptionDescribe();
  step->thread = env->NewGlobalRef(me);
  env->DeleteLocalRef(me);
  env->DeleteLocalRef(threads);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  JNIEnv* const env = vekt::test::StartJavaMachine(argc > 1 ? argv[1] : ".");
  if (env == nullptr) {
    puts("no virtual machine");
    return 1;
  }
  vekt::fs::InitGlobalJVM(env);
  HurriedClock clock;
  vekt::fs::SetClock(&clock);

  Step step;
  sem_init(&step.ended, 0, 0);
  AsyncTask task;
  task.Init(CallIntoJava, &step);
  if (const int err = vekt::fs::SubmitBlockingTask(&task)) {
    printf("not submitted: %d\n", err);
    return 1;
  }
  timespec limit = {};
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += 60;
  if (sem_timedwait(&step.ended, &limit) != 0) {
    puts("the blocking thread did not end");
    return 1;
  }
  printf("ran in java: %s\n", step.thread != nullptr ? "yes" : "no");
  if (step.thread == nullptr) return 1;
  jclass threads = env->FindClass("java/lang/Thread");
  const jboolean alive =
      env->CallBooleanMethod(step.thread, env->GetMethodID(threads, "isAlive", "()Z"));
  printf("alive after its end: %s\n", alive ? "yes" : "no");
  return 0;
}
