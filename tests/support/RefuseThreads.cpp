/*
 * Puts a pthread_create of the test's own ahead of the system's, which it finds with dlsym and
 * RTLD_NEXT. Guards raise and lower one shared atomic, which the replacement checks on every call.
 */
#include "RefuseThreads.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {
// A count, so guards may overlap: with two alive, ending one leaves 1 and still refuses.
std::atomic<int> g_refusing{0};
std::atomic<int> g_refused{0};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn nextCreate() {
  static const CreateFn next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  if (g_refusing.load() > 0) {
    g_refused.fetch_add(1);
    return EAGAIN;
  }
  const CreateFn next = nextCreate();
  return next ? next(thread, attr, start, arg) : EAGAIN;
}

namespace testsupport {

RefuseThreads::RefuseThreads() {
  nextCreate();  // looked up while threads may still start
  g_refusing.fetch_add(1);
}

RefuseThreads::~RefuseThreads() { g_refusing.fetch_sub(1); }

int RefuseThreads::refusedCount() { return g_refused.load(); }

}  // namespace testsupport
