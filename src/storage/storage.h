#pragma once
// Storage: the file store. It decides where every media file lives, maps the
// links kept in media records ("/files/...") back to paths, removes files,
// and stages and joins upload chunks.
//
// Layout under root:
//   thumbnails/<device>/<yyyy>/<mm>/<dd>/<media id>.jpg
//   originals/<device>/<yyyy>/<mm>/<dd>/<file name>
// and under tmp_dir one directory per upload session holding chunk_%06d
// files. Every client value that becomes part of a path (device id, media
// id, file name, upload id) must pass IsPathElement; a refused value gives
// the empty path or an error, and nothing is created.
//
// A Storage holds two paths, the volume guard and a few locks, and its
// paths never change after New: every method is const and safe to call from
// any number of threads at once. Nothing about files is cached; each call
// works on the current state of the disk. Directories are made with mode
// 0755 before the umask.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/path.h"
#include "storage/volume.h"
#include "util/result.h"
#include "util/sha256.h"

namespace kestrum::storage {

class Storage {
 public:
  // An unusable store; use New.
  Storage() = default;

  // Keeps root and tmp_dir as given (a relative path stays relative) and
  // creates root/thumbnails, root/originals and tmp_dir, in that order, with
  // parents. The first failure ends New with its error.
  //
  // With a volume, everything under root (directories made, files and trees
  // removed) is reached relative to the volume's root descriptor, and
  // Available reports the volume guard; without one (tests), by path.
  static Result<Storage> New(std::string root, std::string tmp_dir, std::shared_ptr<const Volume> volume = nullptr);

  // False while the volume guard says the library's disk is away: callers
  // that write or delete under root, or serve files from it, answer 503
  // instead. Always true without a volume. Cheap (see Volume::Available).
  bool Available() const { return !volume_ || volume_->Available(); }
  // The same, looked at now (see Volume::AvailableNow): for a write that is
  // durable and about to be acknowledged.
  bool AvailableNow() const { return !volume_ || volume_->AvailableNow(); }

  // Path of a thumbnail; creates its date directory (a failure there is left
  // for the caller's file creation to report). Empty when device or media
  // fails IsPathElement. Year "%04d", month and day "%02d".
  std::string ThumbnailPath(std::string_view device, int64_t year, int64_t month, int64_t day,
                            std::string_view media) const;

  // Path of an original, the file name kept unchanged; as ThumbnailPath.
  std::string OriginalPath(std::string_view device, int64_t year, int64_t month, int64_t day,
                           std::string_view name) const;

  // The links media records keep, the inverse of ResolveFilePath:
  // "/files/thumbnails/<device>/<yyyy>/<mm>/<dd>/<media>.jpg" and
  // "/files/originals/<device>/<yyyy>/<mm>/<dd>/<name>", values as given.
  static std::string ThumbnailLink(std::string_view device, int64_t year, int64_t month, int64_t day,
                                   std::string_view media);
  static std::string OriginalLink(std::string_view device, int64_t year, int64_t month, int64_t day,
                                  std::string_view name);

  // Maps "/files/thumbnails/<tail>" and "/files/originals/<tail>" (the
  // "/files/" prefix may be left out) to root joined with the kind and tail,
  // lexically cleaned. Empty for any other form and for text holding NUL.
  // The result is not confined to root: ".." in the tail can climb out, so
  // a caller holding a link from a request must check containment itself.
  std::string ResolveFilePath(std::string_view link) const;

  // path relative to root when it lies at or beneath root, both made
  // absolute against the working directory and lexically cleaned, compared
  // by whole elements; nullopt otherwise. Lexical only: the confinement
  // serving a link applies to ResolveFilePath's answer.
  std::optional<std::string> WithinRoot(const std::string& path) const;

  // The file a stored link names, relative to root, through the same
  // confinement as serving it (ResolveFilePath, then WithinRoot), and
  // further inside the tree the link names ("thumbnails/" or "originals/")
  // below a device directory. nullopt for any other link: a catalogue
  // brought from elsewhere may hold "/files/originals/../../etc/x", which
  // must never lead a removal or a write out of the library.
  std::optional<std::string> LinkedFile(std::string_view link) const;

  // Removes root/thumbnails/<device> and root/originals/<device> with all
  // their contents; the second even when the first fails. A missing tree is
  // no failure. Error: "delete device files: " + the failures joined by "; ".
  Error DeleteDeviceFiles(std::string_view device) const;

  // Removes the single files the two links name (empty links and links that
  // LinkedFile refuses are skipped). Directories stay; failures are silent.
  void DeleteMediaFiles(std::string_view thumbnail_link, std::string_view original_link) const;

  // The session directory tmp_dir/<upload_id>, created with parents (a
  // failure is left for the following write to report). Empty when
  // upload_id fails IsPathElement.
  std::string ChunkDir(std::string_view upload_id) const;

  // ChunkDir(upload_id)/chunk_%06d (so it creates the session directory).
  // Empty when upload_id fails IsPathElement.
  std::string ChunkPath(std::string_view upload_id, int64_t index) const;

  // Stores one chunk whole or not at all: writes data to a temporary file in
  // the session directory and renames it to ChunkPath's name (mode 0644
  // before the umask), replacing an earlier chunk of that index. On failure
  // no chunk file and no temporary file is left.
  Error WriteChunk(const std::string& upload_id, int64_t index, std::string_view data) const;
  // The same for a chunk that is still arriving: read gives the next bytes
  // (0 at the end) and is called until it ends or fails. The bytes pass
  // through one bounded buffer, whatever the chunk's size. A failed read
  // leaves nothing staged, and an earlier chunk of that index stays as it was.
  using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;
  Error WriteChunk(const std::string& upload_id, int64_t index, const ByteSource& read) const;
  // The same, hashing the bytes as they pass (one pass). With expect set, a
  // chunk whose SHA-256 differs is not staged (mismatch is set, the error
  // says so) and an earlier chunk of that index stays as it was.
  //
  // With record set, it is called with the chunk's digest and size once the
  // chunk is in place, while no other WriteChunk of the same session and
  // index can put its file there; when it fails the chunk file is removed
  // and its error returned.
  struct ChunkCheck {
    const util::Sha256Digest* expect = nullptr;
    std::function<Error(const util::Sha256Digest& digest, int64_t size)> record;
    util::Sha256Digest digest{};  // out: the chunk's SHA-256
    int64_t size = 0;             // out: its length
    bool mismatch = false;        // out
  };
  Error WriteChunk(const std::string& upload_id, int64_t index, const ByteSource& read, ChunkCheck* check) const;

  // A chunk taken as its bytes arrive, for a caller that is handed them
  // rather than reading them: Append writes them to a temporary file in the
  // session directory, hashing them on the way; Commit then stages the chunk
  // exactly as WriteChunk does. Destroyed without a successful Commit, it
  // leaves nothing behind and an earlier chunk of that index stays as it
  // was. Used by one thread at a time; the Storage must outlive it.
  class ChunkWriter {
   public:
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    // After a failure every later call returns the same error.
    Error Append(std::string_view bytes);
    Error Commit(ChunkCheck* check);

   private:
    friend class Storage;
    ChunkWriter() = default;
    const Storage* store_ = nullptr;
    std::string upload_id_;
    int64_t index_ = 0;
    std::string final_path_;
    std::string tmp_;
    int fd_ = -1;
    util::Sha256 hash_;
    int64_t size_ = 0;
    Error err_;
  };
  // The session directory is made as ChunkDir does; an error when upload_id
  // fails IsPathElement or the temporary file cannot be made.
  Result<std::unique_ptr<ChunkWriter>> BeginChunk(const std::string& upload_id, int64_t index) const;

  // The indexes of the session's staged (whole) chunks, ascending; empty
  // when the session has no staging directory.
  Result<std::vector<int64_t>> StagedChunks(std::string_view upload_id) const;

  // Joins the session's chunk files in index order into dest. Only entries
  // named "chunk_" + a signed 64-bit decimal count; their number must be
  // expected ("expected %d chunks, got %d"). A missing session directory
  // gives "chunk dir not found: " + the OS error. The join writes a
  // temporary file in <root>/.kestrum/tmp and renames it over dest (parents
  // made as needed) once complete and synced, relative to the root's
  // descriptor, so a failed join leaves any earlier file at dest untouched
  // and nothing is made under root while its disk is away. dest lies under
  // root. The session directory is not touched.
  Error AssembleChunks(std::string_view upload_id, int64_t expected, const std::string& dest) const;
  // The same, hashing the joined bytes as they are written. With expect
  // set, a join whose SHA-256 differs puts nothing at dest (mismatch is
  // set, the error says so).
  struct JoinCheck {
    const util::Sha256Digest* expect = nullptr;
    util::Sha256Digest digest{};  // out: the joined file's SHA-256
    int64_t size = 0;             // out: its length
    bool mismatch = false;        // out
  };
  Error AssembleChunks(std::string_view upload_id, int64_t expected, const std::string& dest, JoinCheck* check) const;

  // Removes the session directory and its contents; silent on failure.
  void CleanChunks(std::string_view upload_id) const;

  // Creates the empty file at path (under root) if nothing is there, through
  // the root's descriptor: true when it made it, false when something was
  // already there, an error otherwise (a missing directory included).
  Result<bool> CreateExclusive(const std::string& path) const;
  // Removes the file at path (under root) through the root's descriptor;
  // silent on failure.
  void RemoveFile(const std::string& path) const;

  // ---- files of the server's own under <root>/.kestrum ----

  // A new name in <root>/.kestrum/tmp for a writer that needs a path (the
  // directory is never created by path, so when the disk is away the write
  // fails instead of landing on the system disk).
  std::string TemporaryPath(std::string_view stem) const;

  // Syncs the file at temp (a TemporaryPath), then renames it to rel_dest
  // under root (parents made as needed) and syncs that directory, all
  // relative to the volume's descriptor. The temporary file is removed on
  // failure.
  Error PublishTemporary(const std::string& temp, std::string_view rel_dest) const;

  // Writes data into a new file in <root>/.kestrum/tmp (mode 0666 before the
  // umask) through the volume's descriptor, for MoveIntoPlace. Its path, or
  // an error; nothing is left on failure.
  Result<std::string> WriteTemporary(std::string_view stem, std::string_view data) const;

  // Renames the file at from to to, both paths under root, relative to the
  // volume's descriptor (no sync).
  Error MoveIntoPlace(const std::string& from, const std::string& to) const;

  // <root>/.kestrum/tmp, for writers that need a directory for their own
  // temporary files (renamed into place on the same volume).
  std::string TemporaryDir() const { return JoinPath({root_, ".kestrum/tmp"}); }

  // Names in the directory rel under root; empty when there is none.
  std::vector<std::string> ListUnderRoot(std::string_view rel) const;
  // Removes the file rel under root; silent on failure.
  void RemoveUnderRoot(std::string_view rel) const;

  // Whether the volume folds the case of names: a file made under
  // <root>/.kestrum/tmp with a lower-case name is looked up by its
  // upper-case name (through the root's descriptor), then removed. An error
  // when the probe could not be made.
  Result<bool> CaseInsensitive() const;

  // ---- leftovers ----

  // What a sweep removed.
  struct Swept {
    int64_t entries = 0;
    int64_t bytes = 0;
  };

  // Removes the entries of <root>/.kestrum/tmp (where interrupted writes
  // leave their temporary files) last changed at least min_age ago; with
  // zero, all of them. Reached through the volume's descriptor.
  Swept SweepTemporaryFiles(std::chrono::seconds min_age) const;

  // The names of the session directories staged under tmp_dir.
  std::vector<std::string> StagedSessions() const;

  // CleanChunks that also tells how much it removed.
  Swept RemoveStagedSession(std::string_view upload_id) const;

  // Marks an upload session as being finalized for the life of the value,
  // so that no sweep removes its chunks meanwhile. Take it before reading
  // the session.
  class Finalizing {
   public:
    Finalizing(Finalizing&& o) noexcept : set_(std::move(o.set_)), id_(std::move(o.id_)) {}
    ~Finalizing();

   private:
    friend class Storage;
    struct Set;
    Finalizing(std::shared_ptr<Set> set, std::string id) : set_(std::move(set)), id_(std::move(id)) {}
    std::shared_ptr<Set> set_;
    std::string id_;
  };
  Finalizing BeginFinalize(std::string_view upload_id) const;
  bool IsFinalizing(std::string_view upload_id) const;

  const std::string& root() const { return root_; }
  const std::string& tmp_dir() const { return tmp_dir_; }

 private:
  std::string datedPath(std::string_view kind, std::string_view device, int64_t year, int64_t month, int64_t day,
                        std::string_view file) const;

  // rel (relative to root) as a directory descriptor and a path to use
  // with the *at calls; holder keeps the descriptor open meanwhile.
  struct At {
    std::shared_ptr<const Dir> holder;
    int fd;
    std::string rel;
    std::string label;
  };
  At at(std::string_view rel) const;
  // path (root joined with a relative path) as relative to root.
  std::string underRoot(const std::string& path) const;
  // Renames from_rel beneath from (a file whose path is from_path) to
  // rel_dest under root, making its parents, and syncs that directory.
  Error placeAt(const At& from, const std::string& from_rel, const std::string& from_path,
                std::string_view rel_dest) const;

  std::string root_;
  std::string tmp_dir_;
  std::shared_ptr<const Volume> volume_;
  std::shared_ptr<Finalizing::Set> finalizing_;
  // Serialise the last step of WriteChunk per session and index (striped).
  std::shared_ptr<std::array<std::mutex, 64>> chunk_locks_;
};

}  // namespace kestrum::storage
