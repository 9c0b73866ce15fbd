#pragma once
// Random identifiers for users, devices, upload sessions and media records.

#include <string>

namespace kestrum::util {

// A random (version 4) UUID in the canonical 36-character lower-case form,
// e.g. "3f2b8c1e-9a4d-4e6f-8b1a-2c3d4e5f6a7b". Thread-safe.
std::string NewUUID();

}  // namespace kestrum::util
