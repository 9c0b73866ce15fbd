/*
 * Hands callers the version string the build defines; without it, compilation stops.
 */
#include "util/version.h"

#ifndef KESTRUM_VERSION
#error "KESTRUM_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace kestrum::util {

const char* Version() { return KESTRUM_VERSION; }

}  // namespace kestrum::util
