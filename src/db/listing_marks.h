#pragma once
// Listing marks: for a listing (one user's filter), the sort key of every
// stride-th record in the listing's order, so that a deep page seeks to the
// nearest mark through the listing's index and steps over fewer than a
// stride of records, instead of stepping over every record before it.
//
// A listing's marks are valid for one state of the records: every write that
// may move a record in or out of a listing or along it (filing, like and
// trash marks, deletions, devices) raises the generation, and marks made
// under an older generation are never used. A mark set also remembers the
// listing's total and its devices, which each read compares: a write by
// another process, which the generation cannot see, mostly shows there.
//
// Memory stays small: a mark is a capture-time text, a device id and two
// integers, sets are made only by deep reads, and the least recently used
// sets go when the marks held pass kMaxMarks.
//
// Safe to call from several threads; one lock guards the sets, and no
// statement runs under it.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrum::db {

// A record's place in the merged listing order: capture time (descending),
// device id, month (the year index's order), row id.
struct ListingKey {
  std::string captured_at;
  std::string device_id;
  int64_t month = 0;
  int64_t rowid = 0;
};

class ListingMarks {
 public:
  // Sets are dated by this object's own generation, which changed() raises,
  // unless the generation is external: then by a count of writes that the
  // caller reads before each listing (from a catalogue that many processes
  // write), and a set dated by a count that has since moved on is dropped by
  // the next find.
  explicit ListingMarks(bool external_generation = false) : external_(external_generation) {}

  static constexpr int64_t kDefaultStride = 512;
  static constexpr size_t kMaxMarks = 32768;

  // The generation to read under; read it before the first statement of a
  // listing, so that a write that lands during the read makes its marks
  // stale rather than wrong.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Called after every write that may change a listing has ended.
  void changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  int64_t stride() const { return stride_.load(std::memory_order_relaxed); }
  // Tests use small strides so that small libraries read through marks.
  void setStride(int64_t stride);

  // What a listing's set holds: marks[i] is the key of the record at
  // position (i + 1) * stride; end is the number of records when the whole
  // listing has been walked.
  struct Found {
    std::vector<ListingKey> marks;  // at most the ones asked for
    std::optional<int64_t> end;
  };

  // The first `want` marks known for the listing (fewer when fewer are
  // known), or nothing when its set is missing or stale.
  Found find(const std::string& listing, uint64_t generation, int64_t total,
             const std::vector<std::string>& devices, size_t want);

  // What a listing's set is dated by, when it has one: a reader that reads
  // these in the same snapshot as its page may take the set's marks first
  // and keep the page only when they still match.
  struct Dated {
    uint64_t generation = 0;
    int64_t total = 0;
    std::vector<std::string> devices;
  };
  std::optional<Dated> dated(const std::string& listing);

  // Adds marks found by a walk that started after the first `from` marks;
  // end when the walk met the last record. Dropped when the set moved on
  // meanwhile (another walk, a newer generation).
  void add(const std::string& listing, uint64_t generation, int64_t total,
           const std::vector<std::string>& devices, size_t from, std::vector<ListingKey> marks,
           std::optional<int64_t> end);

 private:
  struct Set {
    uint64_t generation = 0;
    int64_t total = 0;
    std::vector<std::string> devices;
    std::vector<ListingKey> marks;
    std::optional<int64_t> end;
    std::list<std::string>::iterator used;  // place in recent_
  };

  void drop(std::unordered_map<std::string, Set>::iterator it);

  const bool external_;
  std::atomic<uint64_t> generation_{1};
  std::atomic<int64_t> stride_{kDefaultStride};
  std::mutex mu_;
  std::unordered_map<std::string, Set> sets_;
  std::list<std::string> recent_;  // most recently used first
  size_t held_ = 0;                // marks in all sets
};

}  // namespace kestrum::db
