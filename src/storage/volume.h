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
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  // Stops the refresher, waiting for a look at the disk in progress.
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // True while the root path still leads to this volume: the marker is
  // there with the same id, on the same device as at Open. The answer is
  // at most one second old. Logs one line when the volume goes away and one
  // when it comes back (and then reopens the root descriptor).
  //
  // Without a refresher, a caller that finds the answer stale looks at the
  // disk itself (a stat and a small read, once a second). With one running
  // (StartRefresher) Available only reads the last answer: a hung disk
  // stalls the refresher, never a caller.
  bool Available() const;

  // Looks at the disk now, not at the last answer, and records what it
  // found: true only while the root path leads to this volume and to the
  // very directory whose descriptor the writes went through. For a write
  // about to be acknowledged: a volume that left under the server (a lazy
  // unmount) within the last answer's second is seen before the client is
  // told its file is safe. What the path shows is recorded as Available's
  // answer (a directory other than the held one but with this volume's
  // marker is not taken for the volume's leaving). Waits for a look in
  // progress; blocks as long as the disk does.
  bool AvailableNow() const;

  // Looks at the disk once every cache period on a thread of its own, until
  // the volume is destroyed. Call at most once.
  void StartRefresher();

  // The root's directory descriptor as currently held. Never waits for the
  // disk.
  std::shared_ptr<const Dir> Root() const;

  const std::string& root() const { return root_; }
  const std::string& id() const { return id_; }

  // How long an answer of Available is kept (tests shorten it).
  void setCacheFor(std::chrono::milliseconds d) { cache_for_ns_ = std::chrono::nanoseconds(d).count(); }

 private:
  Volume(std::string root, std::string id, dev_t dev, std::shared_ptr<const Dir> dir);
  // Looks at the disk; empty when the volume is there, else what was found.
  std::string probe() const;
  // Probes and records the answer, logging a change. probe_mu_ held.
  bool refreshLocked() const;

  const std::string root_;
  const std::string id_;
  const dev_t dev_;
  std::atomic<int64_t> cache_for_ns_{1000000000};

  mutable std::mutex probe_mu_;  // one look at the disk at a time
  mutable bool away_ = false;    // guarded by probe_mu_
  mutable std::mutex dir_mu_;    // held only to copy or replace dir_, never across disk access
  mutable std::shared_ptr<const Dir> dir_;  // guarded by dir_mu_
  mutable std::atomic<int64_t> checked_at_ns_{0};
  mutable std::atomic<bool> available_{true};

  std::atomic<bool> refreshed_{false};  // a refresher keeps available_ fresh
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by stop_mu_
  std::thread refresher_;
};

}  // namespace kestrum::storage
