/* The object store page's calls, on the callbacks and waiter of the embedding page's sketch. They
 * run on a cluster with the volume commands, and each call must end with 0, as the page says. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdbool.h>
#include <vekt/embed.h>

typedef struct {
  pthread_mutex_t m;
  pthread_cond_t c;
  int done, err;
} Wait;
static int failed;

static void done(void* arg, int err) {
  Wait* w = arg;
  pthread_mutex_lock(&w->m);
  w->done = 1;
  w->err = err;
  pthread_cond_signal(&w->c);
  pthread_mutex_unlock(&w->m);
}
static int await(Wait* w) {
  pthread_mutex_lock(&w->m);
  while (!w->done) pthread_cond_wait(&w->c, &w->m);
  w->done = 0;
  pthread_mutex_unlock(&w->m);
  failed |= w->err != 0;
  return w->err;
}

int main(void) {
  void* lib = dlopen("libvektclient.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return 1;
  DizFileClientCalls* calls = dlsym(lib, "dizFileClientCalls");
  if (calls == NULL) return 1;
  Wait w = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
  uint64_t fs = 0;
#include "sample.inc"
  return failed;
}
