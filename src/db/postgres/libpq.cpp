/*
 * Defines a null function pointer for each libpq call named in the header's list and fills them
 * from the shared library on the first Load(); until that has succeeded, a pointer may still be
 * null.
 */
#include "db/postgres/libpq.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace kestrum::db::pg::pq {

#define KESTRUM_LIBPQ_DEFINE(name) decltype(&::name) name = nullptr;
KESTRUM_LIBPQ_FUNCTIONS(KESTRUM_LIBPQ_DEFINE)
#undef KESTRUM_LIBPQ_DEFINE

Error Load() {
  static std::once_flag once;
  static Error failed;
  std::call_once(once, [] {
    void* lib = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      failed = Error(std::string("PostgreSQL's client library is not installed (libpq.so.5): ") + (why ? why : ""));
      return;
    }
// This return leaves the lambda at the first missing symbol, so pointers earlier in the list stay
// set and later ones stay null.
#define KESTRUM_LIBPQ_RESOLVE(name)                                                   \
  name = reinterpret_cast<decltype(name)>(::dlsym(lib, #name));                       \
  if (name == nullptr) {                                                              \
    failed = Error("PostgreSQL's client library (libpq.so.5) has no " #name);         \
    return;                                                                           \
  }
    KESTRUM_LIBPQ_FUNCTIONS(KESTRUM_LIBPQ_RESOLVE)
#undef KESTRUM_LIBPQ_RESOLVE
  });
  return failed;
}

}  // namespace kestrum::db::pg::pq
