// Records every SQL statement a process runs, for the benchmark's peers.
//
// Loaded with LD_PRELOAD into a server started only to learn its statements
// (never into the one being timed). Every connection opened through
// sqlite3_open or sqlite3_open_v2 gets a profile callback; each finished
// statement is appended to the file named by KESTRUM_SQLTRACE as one line:
//
//   <thread id> TAB <nanoseconds inside SQLite> TAB <SQL with bound values as literals>
//
// Line breaks inside the SQL become blanks. Written in C and built by the
// Makefile's bench target as a shared object (bench/*.cpp are executables).

#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static FILE* out;

static int profile(unsigned type, void* ctx, void* p, void* x) {
  (void)ctx;
  if (type != SQLITE_TRACE_PROFILE) return 0;
  char* sql = sqlite3_expanded_sql((sqlite3_stmt*)p);
  if (sql == NULL) return 0;
  for (char* c = sql; *c; ++c) {
    if (*c == '\n' || *c == '\r' || *c == '\t') *c = ' ';
  }
  pthread_mutex_lock(&mu);
  if (out == NULL) {
    const char* path = getenv("KESTRUM_SQLTRACE");
    out = fopen(path != NULL ? path : "/dev/null", "a");
  }
  if (out != NULL) {
    fprintf(out, "%ld\t%lld\t%s\n", (long)syscall(SYS_gettid), (long long)*(sqlite3_int64*)x, sql);
    fflush(out);
  }
  pthread_mutex_unlock(&mu);
  sqlite3_free(sql);
  return 0;
}

static void watch(int rc, sqlite3* db) {
  if (rc == SQLITE_OK && db != NULL) sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, profile, NULL);
}

int sqlite3_open_v2(const char* name, sqlite3** db, int flags, const char* vfs) {
  static int (*real)(const char*, sqlite3**, int, const char*);
  if (real == NULL) real = (int (*)(const char*, sqlite3**, int, const char*))dlsym(RTLD_NEXT, "sqlite3_open_v2");
  int rc = real(name, db, flags, vfs);
  watch(rc, *db);
  return rc;
}

int sqlite3_open(const char* name, sqlite3** db) {
  static int (*real)(const char*, sqlite3**);
  if (real == NULL) real = (int (*)(const char*, sqlite3**))dlsym(RTLD_NEXT, "sqlite3_open");
  int rc = real(name, db);
  watch(rc, *db);
  return rc;
}
