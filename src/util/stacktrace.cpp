#include "util/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

namespace kestrum::util {

std::string StackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  // Frame 0 is this function itself, so the default skip of 1 starts at the caller.
  for (int i = skip; i < n; ++i) {
    Dl_info info{};
    std::string name = "??";
    std::string object = "??";
    if (dladdr(frames[i], &info)) {
      if (info.dli_fname) object = info.dli_fname;
      if (info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // The text is copied before the malloc'd buffer is freed; a failed demangle falls back to
        // the raw symbol.
        name = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
      }
    }
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", frames[i]);
    out += "\t" + name + " (" + object + " " + addr + ")\n";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace kestrum::util
