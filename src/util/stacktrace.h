#pragma once
// A readable stack trace of the calling thread, one frame per line, for the
// error log.

#include <string>

namespace kestrum::util {

std::string StackTrace(int skip = 1);

}  // namespace kestrum::util
