#pragma once
// The release version, set once in the top-level CMakeLists.txt (project
// VERSION) and read by `kestrum --version`, /health and the metrics.

namespace kestrum::util {

const char* Version();

}  // namespace kestrum::util
