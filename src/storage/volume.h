#pragma once
// The volume guard. A library lives on one disk, named by the marker file
// <root>/.kestrum/volume ({"created_at": "...", "volume_id": "<uuid>"}).
// When that disk is unplugged its mount point stays behind as an empty
// directory on the system disk; the guard notices (the marker is gone, or
// the root lies on another device) so that nothing is written there.
//
// The root is also held open as a directory descriptor from the moment the
// guard starts. Work under the root goes relative to that descriptor, so a
// write racing an unplug fails on the departed file system instead of
// landing on the system disk; the descriptor is reopened only when the
// guard has seen the same volume come back.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/result.h"

namespace kestrum::storage {

// Where the marker lives, relative to the storage root.
inline constexpr const char* kVolumeMarker = ".kestrum/volume";

// The volume id in <root>/.kestrum/volume. nullopt (and no error) when
// there is no marker; an error when one is there but cannot be read or
// holds no id. Reads only; creates nothing.
Result<std::optional<std::string>> ReadVolumeID(const std::string& root);

// Writes a marker with a new random id under root (root and root/.kestrum
// are created when missing): a temporary file, fsync, rename, then fsync
// of the directory. The new id, or the first failure.
Result<std::string> WriteVolumeMarker(const std::string& root);

// An open directory; closed when the last holder lets go.
class Dir {
 public:
  explicit Dir(int fd) : fd_(fd) {}
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Thread-safe: Available and Root may be called from any thread at once.
class Volume {
 public:
  // Opens root and records its device. The marker there must hold id.
  static Result<std::shared_ptr<Volume>> Open(const std::string& root, const std::string& id);

  // True while the root path still leads to this volume: the marker is
  // there with the same id, on the same device as at Open. The answer is
  // at most one second old; checking costs a stat and a small read once a
  // second. Logs one line when the volume goes away and one when it comes
  // back (and then reopens the root descriptor).
  bool Available() const;

  // The root's directory descriptor as currently held.
  std::shared_ptr<const Dir> Root() const;

  const std::string& root() const { return root_; }
  const std::string& id() const { return id_; }

  // How long an answer of Available is kept (tests shorten it).
  void setCacheFor(std::chrono::milliseconds d) { cache_for_ = d; }

 private:
  Volume(std::string root, std::string id, dev_t dev, std::shared_ptr<const Dir> dir);
  // Looks at the disk; empty when the volume is there, else what was found.
  std::string probe() const;

  const std::string root_;
  const std::string id_;
  const dev_t dev_;
  std::chrono::milliseconds cache_for_{1000};

  mutable std::mutex mu_;
  mutable std::shared_ptr<const Dir> dir_;  // guarded by mu_
  mutable bool away_ = false;               // guarded by mu_
  mutable std::atomic<int64_t> checked_at_ns_{0};
  mutable std::atomic<bool> available_{true};
};

}  // namespace kestrum::storage
