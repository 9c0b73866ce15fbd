// The library check over small libraries: a fresh catalogue, a storage root
// with its marker, and one fault at a time.

#include "maintenance/check.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "db/db.h"
#include "storage/test_util.h"
#include "storage/volume.h"

namespace kestrum::maintenance {
namespace {

namespace sfs = std::filesystem;
using storage::testing_util::TempDir;
using Lists = std::map<std::string, std::vector<std::string>>;

// A library of three records in two date directories of device d1:
//   m1: thumbnail and a 3-byte original, m2: thumbnail and a 5-byte original
//   (both 2024-01-05), m3: thumbnail only (2023-12-31).
class Library {
 public:
  // The schema comes from db::DB's Init, and that handle is closed before a plain sqlite3
  // connection opens the same file, so tests can write rows directly. The settings row and the
  // records need those tables, so the SQL comes after Init.
  Library() : root_(dir_.path() + "/storage"), staging_(dir_.path() + "/staging"), db_file_(dir_.path() + "/k.db") {
    auto made = db::DB::New(db_file_);
    EXPECT_FALSE(made.error);
    EXPECT_FALSE(made.value->Init());
    EXPECT_FALSE(made.value->Close());
    EXPECT_EQ(sqlite3_open(db_file_.c_str(), &db_), SQLITE_OK);
    // Skips the waits for the disk. The data only has to be visible to a check in the same run,
    // not to survive a power cut.
    Sql("PRAGMA synchronous = OFF");
    sfs::create_directories(root_);
    sfs::create_directories(staging_);
    // The id written into the marker is also stored as the volume_id setting. The two must agree,
    // or the check reports a volume problem and leaves the trees unjudged, as the last case of
    // FindsEachFault shows.
    auto id = storage::WriteVolumeMarker(root_);
    EXPECT_TRUE(id.ok());
    Sql("INSERT INTO settings (key, value) VALUES ('volume_id', '" + id.value + "')");
    Record("m1", "2024/01/05", "IMG_1.JPG", "abc");
    Record("m2", "2024/01/05", "IMG_2.JPG", "12345");
    Record("m3", "2023/12/31", "", "");
  }
  // The destructor body runs before the members are destroyed, so the connection is closed while
  // dir_ still exists.
  ~Library() { sqlite3_close(db_); }

  // A record with its thumbnail, and with an original when name is given.
  void Record(const std::string& id, const std::string& day, const std::string& name, const std::string& bytes) {
    const std::string thumb = "thumbnails/d1/" + day + "/" + id + ".jpg";
    // Both paths are relative to the storage root; the row stores them with "/files/" in front.
    // Record("m1", "2024/01/05", "IMG_1.JPG", "abc") stores
    // /files/originals/d1/2024/01/05/IMG_1.JPG with file_size 3 and has_original 1. An empty name
    // stores an empty path and has_original 0.
    const std::string orig = name.empty() ? "" : "originals/d1/" + day + "/" + name;
    // Values are spliced into the statement as text, so arguments must not contain a single quote.
    // The date columns are the same for every record; day only shapes the paths, which is why m3
    // lies under 2023/12/31 although its row says 2024-01-05.
    Sql("INSERT INTO media (id, device_id, external_id, media_type, filename, captured_at, year, month, day, "
        "thumbnail_path, original_path, file_size, has_thumbnail, has_original) VALUES ('" +
        id + "', 'd1', '" + id + "', 'photo', 'f', '2024-01-05 10:00:00+00:00', 2024, 1, 5, '/files/" + thumb + "', '" +
        (orig.empty() ? "" : "/files/" + orig) + "', " + std::to_string(bytes.size()) + ", 1, " +
        (orig.empty() ? "0" : "1") + ")");
    Write(thumb, "t");
    if (!orig.empty()) Write(orig, bytes);
  }
  // A failing statement marks the test as failed and prints SQLite's message with the SQL, but the
  // test goes on. On success err stays null, which sqlite3_free accepts.
  void Sql(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
    sqlite3_free(err);
  }
  // Writes bytes at rel under the storage root (or under staging).
  void Write(const std::string& rel, const std::string& bytes) { writeAt(root_ + "/" + rel, bytes); }
  void Stage(const std::string& rel, const std::string& bytes) { writeAt(staging_ + "/" + rel, bytes); }
  // Takes a file or a whole directory. A path that does not exist is no error, so a misspelt rel
  // would go unnoticed here.
  void Remove(const std::string& rel) { sfs::remove_all(root_ + "/" + rel); }
  // Gives an empty string when the file cannot be opened, so comparing the result with non-empty
  // content also proves that the file is there. Symbolic links are followed.
  std::string Read(const std::string& rel) const {
    std::ifstream in(root_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  CheckOptions Options(bool repair = false) const {
    CheckOptions o;
    o.storage_root = root_;
    o.upload_tmp_dir = staging_;
    o.db_file = db_file_;
    // One hour, in seconds. The expired session case dates its row two hours back to fall outside
    // it.
    o.upload_session_ttl = 3600;
    o.settle_seconds = 0;  // the files these tests write count at once
    o.repair = repair;
    return o;
  }

  const std::string& root() const { return root_; }
  const std::string& staging() const { return staging_; }

 private:
  // Makes missing parent directories and replaces existing content. The stream is a temporary, so
  // the file is flushed and closed by the end of the statement, before a check can look at it.
  static void writeAt(const std::string& path, const std::string& bytes) {
    sfs::create_directories(sfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Must stay the first member: the constructor builds the three paths from dir_.path(), and
  // members are initialized in the order of their declaration.
  TempDir dir_;
  std::string root_, staging_, db_file_;
  sqlite3* db_ = nullptr;
};

// Puts the findings under names, so that one comparison covers eight lists and a mismatch prints
// which list differs. links and repair_failures are not among them; tests that care about those
// compare them directly.
Lists listsOf(const CheckFindings& f) {
  return {{"missing_thumbnails", f.missing_thumbnails}, {"missing_originals", f.missing_originals},
          {"size_mismatches", f.size_mismatches},       {"orphans", f.orphans},
          {"tmp_leftovers", f.tmp_leftovers},           {"staging_leftovers", f.staging_leftovers},
          {"expired_sessions", f.expired_sessions},     {"volume_problems", f.volume_problems}};
}

struct Case {
  const char* name;
  // Applied to a library that is still intact, just before the check runs.
  std::function<void(Library&)> fault;
  Lists expected;  // the lists that are not empty
};

TEST(CheckTest, FindsEachFault) {
  const std::string day = "d1/2024/01/05/";
  const std::vector<Case> cases = {
      {"clean library", [](Library&) {}, {}},
      {"orphan beside linked files", [&](Library& l) { l.Write("thumbnails/" + day + "m1.jpg.bak", "x"); },
       {{"orphans", {"thumbnails/" + day + "m1.jpg.bak"}}}},
      {"orphan in a directory no record names", [](Library& l) { l.Write("originals/d9/2020/01/01/x", "x"); },
       {{"orphans", {"originals/d9/2020/01/01/x"}}}},
      {"symbolic link no record names", [&](Library& l) {
         // The target is relative to the link's own directory, so the link leads to m1's
         // thumbnail. It is an orphan all the same, because the name alias.jpg is in no record. A
         // failed ASSERT here leaves only the lambda, not the test.
         ASSERT_EQ(::symlink("m1.jpg", (l.root() + "/thumbnails/" + day + "alias.jpg").c_str()), 0);
       }, {{"orphans", {"thumbnails/" + day + "alias.jpg"}}}},
      {"missing original", [&](Library& l) { l.Remove("originals/" + day + "IMG_1.JPG"); },
       {{"missing_originals", {"originals/" + day + "IMG_1.JPG"}}}},
      {"missing thumbnail", [](Library& l) { l.Remove("thumbnails/d1/2023/12/31/m3.jpg"); },
       {{"missing_thumbnails", {"thumbnails/d1/2023/12/31/m3.jpg"}}}},
      {"whole day directory gone", [&](Library& l) { l.Remove("originals/" + day); },
       {{"missing_originals", {"originals/" + day + "IMG_1.JPG", "originals/" + day + "IMG_2.JPG"}}}},
      {"original of another size", [&](Library& l) { l.Write("originals/" + day + "IMG_2.JPG", "1234"); },
       {{"size_mismatches", {"originals/" + day + "IMG_2.JPG"}}}},
      {"linked name that is a dangling link", [&](Library& l) {
         // The name has to be freed first, since symlink fails on an existing one. The name is
         // linked by m1 but its target does not exist, so the original counts as missing and the
         // link is not an orphan as well.
         l.Remove("originals/" + day + "IMG_1.JPG");
         ASSERT_EQ(::symlink("gone", (l.root() + "/originals/" + day + "IMG_1.JPG").c_str()), 0);
       }, {{"missing_originals", {"originals/" + day + "IMG_1.JPG"}}}},
      {"links reached through a linked directory", [](Library& l) {
         // "../elsewhere" is resolved from originals/, so the recorded paths still reach their
         // files and nothing is missing. The count of 0 also means that neither the link at d1 nor
         // the directory elsewhere is a finding.
         sfs::rename(l.root() + "/originals/d1", l.root() + "/elsewhere");
         ASSERT_EQ(::symlink("../elsewhere", (l.root() + "/originals/d1").c_str()), 0);
       }, {}},
      {"link written unclean still names its file", [](Library& l) {
         // The doubled slash and the "." element must be normalized before the recorded path is
         // compared with the walked name. Compared as raw text the two would differ, and m3.jpg
         // would look like an orphan.
         l.Sql("UPDATE media SET thumbnail_path = '/files/thumbnails//d1/./2023/12/31/m3.jpg' WHERE id = 'm3'");
       }, {}},
      {"original present but not recorded is an orphan", [](Library& l) {
         // original_path stays filled in; the flag alone decides that the record does not claim
         // the file.
         l.Sql("UPDATE media SET has_original = 0 WHERE id = 'm2'");
       }, {{"orphans", {"originals/d1/2024/01/05/IMG_2.JPG"}}}},
      {"temporary leftover", [](Library& l) { l.Write(".kestrum/tmp/join-1", "partial"); },
       {{"tmp_leftovers", {".kestrum/tmp/join-1"}}}},
      {"staging of finished and unknown sessions; pending kept", [](Library& l) {
         // Three situations: u-done has a row but is completed, u-open is pending, and u-gone has
         // no row at all. Only the pending session keeps its staging directory.
         l.Sql("INSERT INTO upload_sessions (id, media_id, total_chunks, file_size, filename, status) VALUES "
               "('u-done', 'm1', 1, 3, 'f', 'completed'), ('u-open', 'm2', 1, 5, 'f', 'pending')");
         l.Stage("u-done/chunk_000000", "abc");
         l.Stage("u-open/chunk_000000", "12345");
         l.Stage("u-gone/chunk_000000", "x");
       }, {{"staging_leftovers", {"u-done", "u-gone"}}}},
      {"expired session", [](Library& l) {
         // 7200 seconds old against a limit of 3600. No chunks are staged, so the session shows up
         // in expired_sessions alone.
         l.Sql("INSERT INTO upload_sessions (id, media_id, total_chunks, file_size, filename, status, created_at) "
               "VALUES ('u-old', 'm1', 1, 3, 'f', 'pending', datetime('now', '-2 hours'))");
       }, {{"expired_sessions", {"u-old"}}}},
      {"another volume: the trees are not judged", [](Library& l) {
         // Both ids are set by hand so that the message can be compared word for word. Removing
         // originals would give two missing originals if the trees were judged; expecting none
         // proves that they are not.
         l.Write(storage::kVolumeMarker, R"({"created_at": "2024-01-01T00:00:00Z", "volume_id": "ours"})");
         l.Sql("UPDATE settings SET value = 'another' WHERE key = 'volume_id'");
         l.Remove("originals");
       }, {{"volume_problems", {"volume marker ours is not the remembered another"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one fault cannot leak into the next.
    Library lib;
    c.fault(lib);
    auto r = RunCheck(lib.Options());
    ASSERT_TRUE(r.ok()) << r.error.message();
    // Starts with every key and an empty list, then fills in what the case expects. The comparison
    // therefore also fails when a fault turns up in a list where it does not belong.
    Lists expected = listsOf(CheckFindings());
    for (const auto& [key, list] : c.expected) expected[key] = list;
    EXPECT_EQ(listsOf(r.value), expected);
    size_t n = 0;
    for (const auto& [key, list] : c.expected) n += list.size();
    // Checks the total separately, which also catches a finding in a list that listsOf leaves out
    // but count() includes.
    EXPECT_EQ(r.value.count(), n);
  }
}

// Many names in one directory, linked, orphaned and missing interleaved:
// the walk's merge must pair each name with its own record.
TEST(CheckTest, InterleavedNamesInOneDirectory) {
  Library lib;
  std::vector<std::string> orphans, missing;
  for (int i = 0; i < 300; ++i) {
    // Gives n0 to n299 without padding, so the order of the names is not the order of the numbers:
    // n10 sorts before n2.
    const std::string id = std::to_string(i).insert(0, 1, 'n');
    lib.Record(id, "2022/02/02", "", "");
    const std::string rel = "thumbnails/d1/2022/02/02/" + id + ".jpg";
    // Removes the thumbnails of multiples of 7, 43 in all, while their records stay. For multiples
    // of 35, such as n0 and n35, the linked name is missing while the orphan made from it below is
    // present.
    if (i % 7 == 0) {
      lib.Remove(rel);
      missing.push_back(rel);
    }
    if (i % 5 == 0) {
      // Appending to the full name puts the orphan directly behind its linked file in sorted
      // order: n5.jpg, then n5.jpg~. There are 60 of these, so the final count is 103.
      std::string orphan = rel;
      orphan.push_back('~');
      lib.Write(orphan, "o");
      orphans.push_back(orphan);
    }
  }
  // The loop collected the names by number, but the findings are compared as sorted lists, so both
  // expectations need sorting first.
  std::sort(orphans.begin(), orphans.end());
  std::sort(missing.begin(), missing.end());
  auto r = RunCheck(lib.Options());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.orphans, orphans);
  EXPECT_EQ(r.value.missing_thumbnails, missing);
  EXPECT_EQ(r.value.count(), orphans.size() + missing.size());
}

TEST(CheckTest, RepairMovesOrphansAndRemovesLeftoversOnly) {
  Library lib;
  const std::string day = "d1/2024/01/05/";
  lib.Write("thumbnails/" + day + "stray.jpg", "s");
  lib.Write("originals/d9/2020/01/01/lost.MOV", "movie");
  lib.Write(".kestrum/tmp/join-1", "partial");
  lib.Write("originals/" + day + "IMG_2.JPG", "1234");  // wrong size: reported, kept
  lib.Remove("thumbnails/d1/2023/12/31/m3.jpg");          // missing: reported
  lib.Sql("INSERT INTO upload_sessions (id, media_id, total_chunks, file_size, filename, status) VALUES "
          "('u-open', 'm2', 1, 5, 'f', 'pending')");
  lib.Stage("u-open/chunk_000000", "12345");
  lib.Stage("u-gone/chunk_000000", "x");

  auto r = RunCheck(lib.Options(true));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.repair_failures.empty());
  // Two orphans, one temporary leftover, one original of the wrong size, one missing thumbnail and
  // one staging directory make six.
  EXPECT_EQ(r.value.count(), 6u);  // what was found is reported, repaired or not

  // An orphan keeps its path from the storage root below .kestrum/orphans. That shows where it
  // came from and keeps equal file names from different directories apart.
  EXPECT_EQ(lib.Read(".kestrum/orphans/thumbnails/" + day + "stray.jpg"), "s");
  EXPECT_EQ(lib.Read(".kestrum/orphans/originals/d9/2020/01/01/lost.MOV"), "movie");
  EXPECT_FALSE(sfs::exists(lib.root() + "/thumbnails/" + day + "stray.jpg"));
  EXPECT_FALSE(sfs::exists(lib.root() + "/.kestrum/tmp/join-1"));
  EXPECT_FALSE(sfs::exists(lib.staging() + "/u-gone"));
  EXPECT_TRUE(sfs::exists(lib.staging() + "/u-open/chunk_000000"));
  EXPECT_EQ(lib.Read("originals/" + day + "IMG_2.JPG"), "1234");
  EXPECT_EQ(lib.Read("originals/" + day + "IMG_1.JPG"), "abc");
  EXPECT_EQ(lib.Read("thumbnails/" + day + "m1.jpg"), "t");

  // Looks again without repairing. The moved files are not reported from their new place, and the
  // two faults that a repair leaves alone remain.
  auto again = RunCheck(lib.Options());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.orphans, std::vector<std::string>());
  EXPECT_EQ(again.value.size_mismatches, std::vector<std::string>{"originals/" + day + "IMG_2.JPG"});
  EXPECT_EQ(again.value.missing_thumbnails, std::vector<std::string>{"thumbnails/d1/2023/12/31/m3.jpg"});
  EXPECT_EQ(again.value.count(), 2u);
}

// What a running server is putting in place is not the repair's to move:
// a file that no record names yet, a temporary file and a session's staging
// directory, all changed just now, stay where they are, and count once they
// have been left alone for the settling time.
TEST(CheckTest, RepairLeavesWhatChangedJustNow) {
  Library lib;
  const std::vector<std::string> fresh = {"originals/d1/2024/01/05/IMG_9.MOV", ".kestrum/tmp/thumbnail-1"};
  for (const std::string& rel : fresh) lib.Write(rel, "being written");
  lib.Stage("u-new/chunk_000000", "x");  // a session made after the check read the sessions

  CheckOptions o = lib.Options(true);
  // Replaces the 0 from Options(), with which files written a moment ago would count at once.
  o.settle_seconds = 3600;
  auto r = RunCheck(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.count(), 0u);
  for (const std::string& rel : fresh) EXPECT_EQ(lib.Read(rel), "being written") << rel;
  EXPECT_TRUE(sfs::exists(lib.staging() + "/u-new/chunk_000000"));

  // Two hours later nothing has claimed them.
  const timespec then[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  // For the session only the directory u-new is set back; the chunk inside keeps its recent time.
  // It is still expected as a leftover, so the age of the directory itself decides.
  for (const std::string& path : {lib.root() + "/" + fresh[0], lib.root() + "/" + fresh[1], lib.staging() + "/u-new"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), then, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  r = RunCheck(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.orphans, std::vector<std::string>{fresh[0]});
  EXPECT_EQ(r.value.tmp_leftovers, std::vector<std::string>{fresh[1]});
  EXPECT_EQ(r.value.staging_leftovers, std::vector<std::string>{"u-new"});
  EXPECT_EQ(lib.Read(".kestrum/orphans/" + fresh[0]), "being written");
  EXPECT_FALSE(sfs::exists(lib.root() + "/" + fresh[1]));
  EXPECT_FALSE(sfs::exists(lib.staging() + "/u-new"));
}

// kestrum-check --repair runs as root over a tree the service account can
// change. Links it plants where the library keeps a directory are reported
// and nothing is removed or moved through them; links found as entries are
// files to remove or move, never directories to enter.
class PlantedLinkTest : public ::testing::Test {
 protected:
  // A directory outside the library holding one file.
  std::string Outside(const std::string& name) {
    // Makes exactly three names: keep, sub and sub/keep. ExpectUntouched compares against that
    // list, so a change here needs the same change there.
    const std::string dir = outside_.path() + "/" + name;
    sfs::create_directories(dir + "/sub");
    std::ofstream(dir + "/keep", std::ios::binary) << "root's own";
    std::ofstream(dir + "/sub/keep", std::ios::binary) << "root's own";
    return dir;
  }
  // Puts a symbolic link at the path at, replacing whatever stands there, even a full directory.
  // If at is already a link, remove_all deletes the link and not its target. The parent
  // directories it creates are real ones.
  void Plant(const std::string& target, const std::string& at) {
    std::error_code ec;
    sfs::remove_all(at, ec);
    sfs::create_directories(sfs::path(at).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  void ExpectUntouched(const std::string& dir) {
    EXPECT_EQ(read(dir + "/keep"), "root's own") << dir;
    EXPECT_EQ(read(dir + "/sub/keep"), "root's own") << dir;
    // The full list of names reveals files that were added as well as files that were removed; the
    // contents alone would not show an orphan moved in.
    std::vector<std::string> names;
    for (const auto& e : sfs::recursive_directory_iterator(dir)) names.push_back(e.path().lexically_relative(dir));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"keep", "sub", "sub/keep"})) << dir;
  }
  // Takes a full path, unlike Library::Read, and gives an empty string for a file that cannot be
  // opened.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  Library lib_;
  TempDir outside_;
};

TEST_F(PlantedLinkTest, TmpThatIsALinkIsNeitherListedNorEmptied) {
  const std::string out = Outside("etc");
  Plant(out, lib_.root() + "/.kestrum/tmp");
  // Both runs use the same library. The repair must give the same result as the plain check, since
  // it may not act on anything behind the link.
  for (bool repair : {false, true}) {
    auto r = RunCheck(lib_.Options(repair));
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.value.links, std::vector<std::string>{".kestrum/tmp"});
    EXPECT_EQ(r.value.tmp_leftovers, std::vector<std::string>());
    EXPECT_EQ(r.value.count(), 1u);
    ExpectUntouched(out);
  }
}

TEST_F(PlantedLinkTest, KestrumDirectoryThatIsALink) {
  const std::string out = Outside("etc");
  // The rename comes before Plant, which would otherwise delete the real .kestrum and the marker
  // in it.
  sfs::rename(lib_.root() + "/.kestrum", out + "/kestrum");  // the marker still reads through the link
  Plant(out + "/kestrum", lib_.root() + "/.kestrum");
  sfs::create_directories(out + "/kestrum/tmp");
  std::ofstream(out + "/kestrum/tmp/leftover") << "x";
  lib_.Write("originals/d9/lost.MOV", "movie");  // an orphan: .kestrum/orphans would be reached through the link
  auto r = RunCheck(lib_.Options(true));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.links, std::vector<std::string>{".kestrum"});
  EXPECT_EQ(r.value.orphans, std::vector<std::string>{"originals/d9/lost.MOV"});
  EXPECT_EQ(lib_.Read("originals/d9/lost.MOV"), "movie");
  EXPECT_EQ(read(out + "/kestrum/tmp/leftover"), "x");
  EXPECT_FALSE(sfs::exists(out + "/kestrum/orphans"));
  // The one failure is the orphan: it is reported, but it cannot be moved and stays where it was.
  EXPECT_EQ(r.value.repair_failures.size(), 1u);
}

TEST_F(PlantedLinkTest, StagingThatIsALinkIsNotEmptiedByRepair) {
  const std::string out = Outside("etc");
  // Without the link rule, keep and sub would look like staging of unknown sessions and be
  // removed.
  Plant(out, lib_.staging());
  auto r = RunCheck(lib_.Options(true));
  ASSERT_TRUE(r.ok()) << r.error.message();
  // Staging lies outside the storage root, so it is named by its full path, while links inside the
  // root are named relative to it.
  EXPECT_EQ(r.value.links, std::vector<std::string>{lib_.staging()});
  EXPECT_EQ(r.value.staging_leftovers, std::vector<std::string>());
  ExpectUntouched(out);
}

TEST_F(PlantedLinkTest, LinkedSessionInStagingIsRemovedAsALink) {
  const std::string out = Outside("etc");
  // One link leads to a directory and one to a file. As entries of a real staging directory they
  // are ordinary leftovers, which is why links stays empty.
  Plant(out, lib_.staging() + "/u-gone");
  Plant(out + "/keep", lib_.staging() + "/u-file");
  auto r = RunCheck(lib_.Options(true));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.links, std::vector<std::string>());
  EXPECT_EQ(r.value.staging_leftovers, (std::vector<std::string>{"u-file", "u-gone"}));
  EXPECT_TRUE(r.value.repair_failures.empty());
  // symlink_status looks at the link itself, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(lib_.staging() + "/u-gone")));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(lib_.staging() + "/u-file")));
  ExpectUntouched(out);
}

TEST_F(PlantedLinkTest, LinkedEntriesInTmpAreRemovedAsLinks) {
  const std::string out = Outside("etc");
  Plant(out, lib_.root() + "/.kestrum/tmp/dir-link");
  Plant(out + "/keep", lib_.root() + "/.kestrum/tmp/file-link");
  // A real directory has to be entered to be emptied, and the link inside it must be unlinked
  // rather than followed. Only join-dir is listed, not the entry within it.
  sfs::create_directories(lib_.root() + "/.kestrum/tmp/join-dir");
  Plant(out, lib_.root() + "/.kestrum/tmp/join-dir/inner");
  auto r = RunCheck(lib_.Options(true));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.tmp_leftovers,
            (std::vector<std::string>{".kestrum/tmp/dir-link", ".kestrum/tmp/file-link", ".kestrum/tmp/join-dir"}));
  EXPECT_TRUE(r.value.repair_failures.empty());
  EXPECT_TRUE(sfs::is_empty(lib_.root() + "/.kestrum/tmp"));
  ExpectUntouched(out);
}

TEST_F(PlantedLinkTest, OrphansAreNotMovedOutThroughALinkedOrphansDirectory) {
  const std::string out = Outside("etc");
  Plant(out, lib_.root() + "/.kestrum/orphans");
  lib_.Write("originals/d9/2020/01/01/lost.MOV", "movie");
  auto r = RunCheck(lib_.Options(true));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.links, std::vector<std::string>{".kestrum/orphans"});
  EXPECT_EQ(lib_.Read("originals/d9/2020/01/01/lost.MOV"), "movie");
  EXPECT_EQ(r.value.repair_failures.size(), 1u);
  ExpectUntouched(out);
}

TEST_F(PlantedLinkTest, ALinkBelowTheOrphansDirectoryIsRefusedToo) {
  const std::string out = Outside("etc");
  // Plant makes .kestrum/orphans and originals below it as real directories, so the link sits one
  // level deeper, on the way to where lost.MOV would be moved.
  Plant(out, lib_.root() + "/.kestrum/orphans/originals/d9");
  lib_.Write("originals/d9/lost.MOV", "movie");
  lib_.Write("thumbnails/d9/stray.jpg", "s");
  auto r = RunCheck(lib_.Options(true));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.links, std::vector<std::string>{".kestrum/orphans/originals/d9"});
  EXPECT_EQ(lib_.Read("originals/d9/lost.MOV"), "movie");
  EXPECT_EQ(lib_.Read(".kestrum/orphans/thumbnails/d9/stray.jpg"), "s");  // the rest is repaired
  ExpectUntouched(out);
}

// The service account swaps an orphan's directory for a link between the
// check and the repair: the file outside with the orphan's name stays.
TEST_F(PlantedLinkTest, OrphanWhoseDirectoryBecameALink) {
  const std::string out = Outside("etc");
  // Named keep on purpose: once d9 is a link, the same path leads to the file of that name
  // outside.
  lib_.Write("originals/d9/keep", "orphan");
  auto found = RunCheck(lib_.Options());
  ASSERT_TRUE(found.ok()) << found.error.message();
  ASSERT_EQ(found.value.orphans, std::vector<std::string>{"originals/d9/keep"});
  // Deletes the real d9 together with its orphan. The findings in found.value still name it, and
  // Repair has to notice the change by itself.
  Plant(out, lib_.root() + "/originals/d9");
  Repair(lib_.Options(true), found.value);
  // The earlier check ran before the link existed, so this entry was added by Repair, which writes
  // into the findings it is given.
  EXPECT_EQ(found.value.links, std::vector<std::string>{"originals/d9"});
  EXPECT_EQ(found.value.repair_failures.size(), 1u);
  EXPECT_FALSE(sfs::exists(lib_.root() + "/.kestrum/orphans/originals/d9/keep"));
  ExpectUntouched(out);
}

// A tree that is itself a link is not walked: what lies outside is not an
// orphan of the library, and the repair moves none of it in.
TEST_F(PlantedLinkTest, TreeThatIsALinkIsNotWalked) {
  const std::string out = Outside("etc");
  // The thumbnails move along and stay reachable through the link, so the records miss nothing. If
  // the tree were walked, keep and sub/keep would turn up as orphans.
  sfs::rename(lib_.root() + "/thumbnails/d1", out + "/d1");
  Plant(out, lib_.root() + "/thumbnails");
  for (bool repair : {false, true}) {
    auto r = RunCheck(lib_.Options(repair));
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.value.links, std::vector<std::string>{"thumbnails"});
    EXPECT_EQ(r.value.orphans, std::vector<std::string>());
    EXPECT_EQ(r.value.missing_thumbnails, std::vector<std::string>());  // stat'ed one by one
    // ExpectUntouched does not fit here, because d1 was moved into the directory and adds names to
    // its list.
    EXPECT_EQ(read(out + "/keep"), "root's own");
    EXPECT_FALSE(sfs::exists(lib_.root() + "/.kestrum/orphans"));
  }
}

// The configured root itself: followed by a check (the administrator may
// have chosen a link), refused by a repair.
TEST_F(PlantedLinkTest, RootThatIsALinkIsRefusedByRepairOnly) {
  const std::string real = lib_.root() + ".real";
  sfs::rename(lib_.root(), real);
  Plant(real, lib_.root());
  // Written through the link, so the file lands in the real directory, where the last line of the
  // test looks for it.
  lib_.Write(".kestrum/tmp/join-1", "partial");
  auto looked = RunCheck(lib_.Options());
  ASSERT_TRUE(looked.ok()) << looked.error.message();
  EXPECT_EQ(looked.value.links, std::vector<std::string>());
  EXPECT_EQ(looked.value.tmp_leftovers, std::vector<std::string>{".kestrum/tmp/join-1"});
  auto r = RunCheck(lib_.Options(true));
  ASSERT_TRUE(r.ok()) << r.error.message();
  // The refusal is a finding and not an error: the result is still ok, and the link is named by
  // the configured path.
  EXPECT_EQ(r.value.links, std::vector<std::string>{lib_.root()});
  EXPECT_EQ(read(real + "/.kestrum/tmp/join-1"), "partial");
}

TEST(CheckTest, CannotCheckWithoutItsCatalogue) {
  Library lib;
  CheckOptions o = lib.Options();
  o.db_file = lib.root() + "/none.db";
  auto r = RunCheck(o);
  EXPECT_FALSE(r.ok());
  // The message has to name the file that could not be used, so that a wrong path can be
  // recognized from the error alone.
  EXPECT_NE(r.error.message().find("none.db"), std::string::npos) << r.error.message();
}

}  // namespace
}  // namespace kestrum::maintenance
