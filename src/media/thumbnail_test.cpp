/*
 * Drives the thumbnail renderer from end to end and checks what a caller could observe: the log
 * lines, the thumbnail's bytes, the arguments each tool received and the files left beside the
 * thumbnail. The fixture builds a private directory per test and points the tool paths into it.
 * Most tests install shell scripts there with tool(), write a thumbnail small enough to count as a
 * placeholder, call run() and then compare args() and leftovers(). The scripts must be installed
 * before the run, because a tool whose file does not exist counts as absent. The last tests use
 * the real ffmpeg and skip themselves where it is not installed.
 */
#include "media/thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"
#include "util/process.h"

namespace kestrum::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file reads as "", just like an empty one, so tests that must tell the two apart also
// ask fs::exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends; a script
// written here can be executed straight afterwards.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A final newline adds no extra element and empty text gives an empty vector, so a silent run
// compares equal to {}. Blank lines in the middle are kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Log lines without their "2025/03/20 14:05:09 " prefix.
std::vector<std::string> logLines(const std::string& captured) {
  // The timestamp prefix is 20 characters, the trailing space included. A line of 20 characters or
  // fewer is kept whole, so unexpected short output still shows up in a comparison.
  std::vector<std::string> out;
  for (auto& l : lines(captured)) out.push_back(l.size() > 20 ? l.substr(20) : l);
  return out;
}

// A temp dir holding a thumbnail, an original and stand-in tools. Each
// stand-in records its arguments, one per line, in <name>.args and then runs
// the shell body it was given ($out is its output argument).
class ThumbnailTest : public testing::Test {
 protected:
  // Creates no tools: each one is absent until tool() writes it, so a sips installed on the
  // machine is never picked up. The original is called original.bin on purpose of the checks: its
  // own extension is of no known kind, so only the filename passed to run() can select the tool.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrum-thumb-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl itself, which is why it needs the mutable data(). dir_
    // is assigned only after it succeeds, so TearDown never removes a directory that was not
    // created here.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    thumb_ = dir_ + "/thumbs/m1.jpg";
    original_ = dir_ + "/original.bin";
    fs::create_directories(dir_ + "/thumbs");
    writeFile(original_, "ORIGINAL");
    tools_.sips = dir_ + "/sips";
    tools_.ffmpeg_places = {dir_ + "/nowhere/ffmpeg", dir_ + "/ffmpeg"};
    tools_.heif_convert = dir_ + "/heif-convert";
    tools_.deadline = 10s;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // name is "sips", "ffmpeg" or "heif-convert".
  void tool(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // sips takes its output as the fourth argument (-Z 480 --out FILE SRC), while the other two
    // take it last; the empty loop over "$@" leaves the last argument in out. Changing the
    // argument order in the renderer means changing this line too.
    std::string out_arg = name == "sips" ? "out=$4" : "for a; do out=$a; done";
    // The arguments are recorded before the body runs, so they are there even when the body fails
    // or is killed.
    writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + path + ".args'\n" + out_arg + "\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }

  // The recorded arguments with the run's temporary output shown as TEMP
  // and the original as SRC; nullopt when the tool did not run.
  std::optional<std::vector<std::string>> args(const std::string& name) {
    // The .args file doubles as the sign that the tool ran: no file gives nullopt, which differs
    // from a run with no arguments.
    std::string path = dir_ + "/" + name + ".args";
    if (!fs::exists(path)) return std::nullopt;
    std::vector<std::string> out = lines(readFile(path));
    for (auto& a : out) {
      // The 9 is the "." after the thumbnail's path plus the 8 characters of ".tmp.jpg", so at
      // least one character must stand between them. A decoded HEIF file shares the prefix but not
      // the ending, and falls through to the check below.
      if (a.rfind(thumb_ + ".", 0) == 0 && a.size() > thumb_.size() + 9 && a.ends_with(".tmp.jpg")) a = "TEMP";
      if (a == original_) a = "SRC";
      // Drops the random directory and the word "decoded" but keeps what follows:
      // .../decoded-1.jpg becomes DECODED-1.jpg, so a test can tell which of several decoded
      // images was used.
      if (a.rfind(thumb_ + ".heif-", 0) == 0) a = "DECODED" + a.substr(a.rfind('/') + 1 + 7);  // after "decoded"
    }
    return out;
  }

  // Walks subdirectories as well, so a decoding directory that was not removed is reported along
  // with its contents. Names come without their path.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_ + "/thumbs"))
      if (e.path().string() != thumb_) out.push_back(e.path().filename().string());
    return out;
  }

  // Builds a new Thumbnailer from tools_ for each call, so changes a test makes to tools_ take
  // effect on the next run. Log lines are collected from stderr.
  std::vector<std::string> run(const std::string& filename) {
    testing::internal::CaptureStderr();
    Thumbnailer(tools_).maybeRegenerateThumbnail(original_, thumb_, filename);
    return logLines(testing::internal::GetCapturedStderr());
  }

  std::string dir_, thumb_, original_;
  Thumbnailer::Tools tools_;
};

// "NEW" plus 2000 zeros. The size is above the 1024-byte threshold, so the result would not itself
// count as a placeholder.
const std::string kWrite = "printf 'NEW%02000d' 0 > \"$out\"";  // 2003 bytes
const std::vector<std::string> kSipsArgs = {"-Z", "480", "--out", "TEMP", "SRC"};
// ffmpeg's arguments: the input read with the demuxer named, through files only.
std::vector<std::string> imageArgs(const std::string& demuxer, const std::string& source = "SRC") {
  // ffmpeg applies options to the next file named, so the whitelist and -f must come before -i to
  // govern the input. The first -threads limits the decoder, the second the encoder.
  return {"-threads", "1", "-protocol_whitelist", "file", "-f", demuxer, "-i", source,
          "-vf", "scale=480:480:force_original_aspect_ratio=decrease", "-threads", "1", "-q:v", "3", "-y", "TEMP"};
}
std::vector<std::string> videoArgs(const std::string& demuxer) {
  // With -ss before -i the seek is made on the input, and -vframes 1 ends the output after a
  // single frame.
  return {"-threads", "1", "-protocol_whitelist", "file", "-f", demuxer, "-ss", "0", "-i", "SRC", "-vframes", "1",
          "-vf", "scale=480:480:force_original_aspect_ratio=decrease", "-threads", "1", "-q:v", "3", "-y", "TEMP"};
}

// One table for the choice of tool and the result of each run. The pair 1024 and 1025 pins the
// threshold as inclusive, and the upper-case extensions show that case is ignored. heif-convert is
// never installed here, so the HEIC case goes straight to ffmpeg.
TEST_F(ThumbnailTest, Outcomes) {
  using Args = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    std::string filename;
    int thumb_size;                    // -1: no thumbnail file
    std::optional<std::string> sips;   // body of the stand-in; nullopt: absent
    std::optional<std::string> ffmpeg;
    // Compared as a whole, so an empty list demands silence and an additional line fails the case.
    std::vector<std::string> log;
    bool replaced;
    // nullopt demands that the tool did not run at all.
    Args sips_args;
    Args ffmpeg_args;
  } cases[] = {
      {"jpg at the threshold, sips renders", "IMG_1.jpg", 1024, kWrite, kWrite,
       {"[thumbnail] 服务端补偿缩略图: IMG_1.jpg"}, true, kSipsArgs, std::nullopt},
      {"empty thumbnail is a placeholder too", "a.jpeg", 0, kWrite, std::nullopt,
       {"[thumbnail] 服务端补偿缩略图: a.jpeg"}, true, kSipsArgs, std::nullopt},
      {"over the threshold: left alone, silently", "IMG_1.jpg", 1025, kWrite, kWrite, {}, false, std::nullopt,
       std::nullopt},
      {"no thumbnail file", "IMG_1.jpg", -1, kWrite, kWrite, {}, false, std::nullopt, std::nullopt},
      {".HEIC without sips: ffmpeg still image", "IMG_2.HEIC", 10, std::nullopt, kWrite,
       {"[thumbnail] 服务端补偿缩略图: IMG_2.HEIC"}, true, std::nullopt, imageArgs("mov")},
      {".MOV: ffmpeg video frame", "clip.MOV", 10, kWrite, kWrite, {"[thumbnail] 服务端补偿缩略图: clip.MOV"}, true,
       std::nullopt, videoArgs("mov")},
      {".webp: ffmpeg even where sips exists", "a.webp", 10, kWrite, kWrite, {"[thumbnail] 服务端补偿缩略图: a.webp"},
       true, std::nullopt, imageArgs("webp_pipe")},
      {".gif: unknown kind", "a.gif", 10, kWrite, kWrite, {}, false, std::nullopt, std::nullopt},
      {"no extension", "IMG_1", 10, kWrite, kWrite, {}, false, std::nullopt, std::nullopt},
      {"dot only in a directory", "x.jpg/IMG", 10, kWrite, kWrite, {}, false, std::nullopt, std::nullopt},
      {"failed sips: no ffmpeg try", "p.png", 10, "echo partial > \"$out\"; exit 1", kWrite,
       {"[thumbnail] sips 生成缩略图失败 p.png: exit status 1"}, false, kSipsArgs, std::nullopt},
      {"video without ffmpeg", "v.mp4", 10, kWrite, std::nullopt, {"[thumbnail] ffmpeg 未找到，跳过: v.mp4"}, false,
       std::nullopt, std::nullopt},
      {"webp without ffmpeg", "a.webp", 10, kWrite, std::nullopt, {"[thumbnail] ffmpeg 未找到，跳过: a.webp"}, false,
       std::nullopt, std::nullopt},
      {"ffmpeg still image fails", "a.webp", 10, std::nullopt, "echo partial > \"$out\"; exit 1",
       {"[thumbnail] ffmpeg 生成图片缩略图失败 a.webp: exit status 1"}, false, std::nullopt,
       imageArgs("webp_pipe")},
      {"ffmpeg video frame fails", "v.mkv", 10, std::nullopt, "echo partial > \"$out\"; exit 2",
       {"[thumbnail] ffmpeg 提取视频缩略图失败 v.mkv: exit status 2"}, false, std::nullopt,
       videoArgs("matroska")},
      {"tool exits 0, writes nothing", "v.m4v", 10, std::nullopt, "exit 0",
       {"[thumbnail] 未生成有效缩略图，跳过: v.m4v"}, false, std::nullopt, videoArgs("mov")},
      {"tool exits 0, writes an empty file", "IMG.JPG", 10, ": > \"$out\"", std::nullopt,
       {"[thumbnail] 未生成有效缩略图，跳过: IMG.JPG"}, false, kSipsArgs, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one directory. A tool left from the previous case would count as installed,
    // and a stale .args file would look like a run in this one.
    fs::remove(tools_.sips);
    fs::remove(dir_ + "/ffmpeg");
    fs::remove(tools_.sips + ".args");
    fs::remove(dir_ + "/ffmpeg.args");
    fs::remove(thumb_);
    if (c.sips) tool("sips", *c.sips);
    if (c.ffmpeg) tool("ffmpeg", *c.ffmpeg);
    // A size of -1 must not reach the string constructor, where it would turn into a huge unsigned
    // length.
    std::string old(c.thumb_size < 0 ? 0 : c.thumb_size, 'o');
    if (c.thumb_size >= 0) writeFile(thumb_, old);

    EXPECT_EQ(run(c.filename), c.log);
    if (c.replaced) {
      EXPECT_EQ(readFile(thumb_).substr(0, 3), "NEW");
    } else {
      // Also checks the case without a thumbnail: the run must not create one.
      EXPECT_EQ(fs::exists(thumb_), c.thumb_size >= 0);
      if (c.thumb_size >= 0) {
        EXPECT_EQ(readFile(thumb_), old);
      }
    }
    EXPECT_EQ(args("sips"), c.sips_args);
    EXPECT_EQ(args("ffmpeg"), c.ffmpeg_args);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// HEIC and HEIF without sips: heif-convert decodes into a directory of its
// own, ffmpeg scales what it decoded, and the decoded files go away.
TEST_F(ThumbnailTest, HeifDecodedWithHeifConvertFirst) {
  using Args = std::optional<std::vector<std::string>>;
  const std::string decode = "printf 'DECODED' > \"$out\"";
  // Writes decoded-1.jpg and decoded-2.jpg but no decoded.jpg, so the renderer has to look for the
  // numbered name when the one it asked for is missing.
  const std::string several = "printf A > \"${out%.jpg}-1.jpg\"; printf B > \"${out%.jpg}-2.jpg\"";
  // The intermediate file is a JPEG whatever the original was, hence jpeg_pipe here and mov when
  // ffmpeg reads the HEIC directly.
  auto scaled = [](const std::string& decoded) { return imageArgs("jpeg_pipe", decoded); };
  struct Case {
    const char* what;
    std::string filename;
    std::optional<std::string> sips, heif, ffmpeg;
    std::vector<std::string> log;
    bool replaced;
    Args sips_args, heif_args, ffmpeg_args;
  } cases[] = {
      {"HEIC: decoded, then scaled", "IMG_1.HEIC", std::nullopt, decode, kWrite,
       {"[thumbnail] 服务端补偿缩略图: IMG_1.HEIC"}, true, std::nullopt,
       std::vector<std::string>{"SRC", "DECODED.jpg"}, scaled("DECODED.jpg")},
      {"HEIF holding several images: the first is scaled", "x.heif", std::nullopt, several, kWrite,
       {"[thumbnail] 服务端补偿缩略图: x.heif"}, true, std::nullopt,
       std::vector<std::string>{"SRC", "DECODED.jpg"}, scaled("DECODED-1.jpg")},
      {"heif-convert fails: ffmpeg never runs", "IMG_1.heic", std::nullopt, "exit 3", kWrite,
       {"[thumbnail] heif-convert 解码失败 IMG_1.heic: exit status 3"}, false, std::nullopt,
       std::vector<std::string>{"SRC", "DECODED.jpg"}, std::nullopt},
      {"heif-convert decodes nothing", "IMG_1.heic", std::nullopt, "true", kWrite,
       {"[thumbnail] heif-convert 解码失败 IMG_1.heic: 没有解码出图像"}, false, std::nullopt,
       std::vector<std::string>{"SRC", "DECODED.jpg"}, std::nullopt},
      {"ffmpeg fails on the decoded image", "IMG_1.heic", std::nullopt, decode, "exit 1",
       {"[thumbnail] ffmpeg 生成图片缩略图失败 IMG_1.heic: exit status 1"}, false, std::nullopt,
       std::vector<std::string>{"SRC", "DECODED.jpg"}, scaled("DECODED.jpg")},
      {"with sips, sips alone (HEIF too)", "x.HEIF", kWrite, decode, kWrite,
       {"[thumbnail] 服务端补偿缩略图: x.HEIF"}, true, kSipsArgs, std::nullopt, std::nullopt},
      {"no heif-convert: ffmpeg on the original", "IMG_1.heic", std::nullopt, std::nullopt, kWrite,
       {"[thumbnail] 服务端补偿缩略图: IMG_1.heic"}, true, std::nullopt, std::nullopt, imageArgs("mov")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"sips", "ffmpeg", "heif-convert"}) {
      fs::remove(dir_ + "/" + name);
      fs::remove(dir_ + "/" + name + ".args");
    }
    if (c.sips) tool("sips", *c.sips);
    if (c.heif) tool("heif-convert", *c.heif);
    if (c.ffmpeg) tool("ffmpeg", *c.ffmpeg);
    writeFile(thumb_, "old");
    EXPECT_EQ(run(c.filename), c.log);
    EXPECT_EQ(readFile(thumb_) != "old", c.replaced);
    EXPECT_EQ(args("sips"), c.sips_args);
    EXPECT_EQ(args("heif-convert"), c.heif_args);
    EXPECT_EQ(args("ffmpeg"), c.ffmpeg_args);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// One deadline covers both runs: each would finish alone within it, the
// two together do not.
TEST_F(ThumbnailTest, HeifDeadlineCoversBothRuns) {
  // Decoding takes 1.2 s and leaves about 0.8 s for a scaling step that needs 1.2 s, so ffmpeg is
  // the one killed. With a fresh 2 s for each run both would finish and the thumbnail would be
  // replaced.
  tools_.deadline = 2s;
  tool("heif-convert", "sleep 1.2; printf D > \"$out\"");
  tool("ffmpeg", "sleep 1.2; " + kWrite);
  writeFile(thumb_, "old");
  EXPECT_EQ(run("IMG_1.HEIC"),
            std::vector<std::string>{"[thumbnail] ffmpeg 生成图片缩略图失败 IMG_1.HEIC: signal: killed"});
  EXPECT_EQ(readFile(thumb_), "old");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ThumbnailTest, EmptyThumbnailPathDoesNothing) {
  // sips is installed so that a run, if one happened, would leave an .args file to find.
  tool("sips", kWrite);
  testing::internal::CaptureStderr();
  Thumbnailer(tools_).maybeRegenerateThumbnail(original_, "", "IMG_1.jpg");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(args("sips"), std::nullopt);
}

TEST_F(ThumbnailTest, ToolPastTheDeadlineIsKilled) {
  tools_.deadline = 300ms;
  // exec puts sleep in the shell's own process, so killing the tool ends the sleep as well. The
  // partial output written first gives the cleanup something to remove.
  tool("ffmpeg", "echo partial > \"$out\"; exec sleep 10");
  writeFile(thumb_, "old");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run("v.avi"), std::vector<std::string>{"[thumbnail] ffmpeg 提取视频缩略图失败 v.avi: signal: killed"});
  // The bound lies far above the 300 ms deadline, to allow for a slow machine, and far below the
  // 10 s sleep, so waiting for the tool to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(readFile(thumb_), "old");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Two runs for one thumbnail at once. The stand-in writes its output in two
// steps, reopening the path in between, as a tool may. With one shared
// temporary name the first run's rename moved the second run's half-written
// file into place, and the second run then renamed a half file over it.
TEST_F(ThumbnailTest, ConcurrentRunsLeaveAWholeThumbnail) {
  // Each printf writes 999 zeros and a digit, so a whole file is 2000 bytes with "1" at the end of
  // the first half and "2" at the end of the second.
  tool("ffmpeg", "printf '%01000d' 1 > \"$out\"; sleep 0.3; printf '%01000d' 2 >> \"$out\"");
  writeFile(thumb_, "old");
  Thumbnailer t(tools_);
  // run() is not used because googletest allows only one stderr capture at a time; a single
  // capture spans both threads.
  testing::internal::CaptureStderr();
  std::thread first([&] { t.maybeRegenerateThumbnail(original_, thumb_, "v.mp4"); });
  // The second run has to start while the first is still in its 0.3 s sleep. Once the first has
  // renamed its 2000 bytes into place, the second would find a thumbnail over the threshold and do
  // nothing, leaving one log line instead of two.
  std::this_thread::sleep_for(100ms);
  std::thread second([&] { t.maybeRegenerateThumbnail(original_, thumb_, "v.mp4"); });
  first.join();
  second.join();
  std::vector<std::string> log = logLines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(log, std::vector<std::string>(2, "[thumbnail] 服务端补偿缩略图: v.mp4"));
  std::string got = readFile(thumb_);
  EXPECT_EQ(got.size(), 2000u);
  EXPECT_EQ(got, std::string(999, '0') + "1" + std::string(999, '0') + "2");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ThumbnailTest, FindFfmpegTakesTheFirstThatExists) {
  std::string a = dir_ + "/a", b = dir_ + "/b", link = dir_ + "/link", dangling = dir_ + "/dangling";
  writeFile(a, "");
  writeFile(b, "");
  fs::create_symlink(b, link);
  fs::create_symlink(dir_ + "/missing", dangling);
  // The dangling link is passed over because the check follows links, yet the working link is
  // returned under its own path, not that of its target b. The files are empty and not executable:
  // existence is enough.
  EXPECT_EQ(findFfmpeg({dir_ + "/missing", dangling, link, a}), link);
  EXPECT_EQ(findFfmpeg({dir_ + "/missing", a, b}), a);
  EXPECT_EQ(findFfmpeg({dir_ + "/missing", dangling}), "");
  EXPECT_EQ(findFfmpeg(std::vector<std::string>{}), "");

  Thumbnailer::Tools defaults;
  EXPECT_EQ(defaults.sips, "/usr/bin/sips");
  EXPECT_EQ(defaults.ffmpeg_places,
            (std::vector<std::string>{"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}));
  EXPECT_EQ(defaults.heif_convert, "/usr/bin/heif-convert");
  EXPECT_EQ(defaults.deadline, 30s);
  // Compares the two forms with each other, so it holds whether or not this machine has ffmpeg.
  EXPECT_EQ(findFfmpeg(), findFfmpeg(defaults.ffmpeg_places));
}

// Width and height from a JPEG's start-of-frame marker; {0, 0} when absent.
std::pair<int, int> jpegSize(const std::string& j) {
  // Starts after the two-byte start-of-image marker, then hops from segment to segment. The loop
  // condition keeps every index up to i + 8 inside the string, so a truncated file ends in {0, 0}.
  size_t i = 2;
  while (i + 9 < j.size()) {
    if (uint8_t(j[i]) != 0xFF) return {0, 0};
    uint8_t marker = uint8_t(j[i + 1]);
    // A marker may be preceded by extra 0xFF fill bytes; step over them one at a time.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    size_t len = size_t(uint8_t(j[i + 2])) << 8 | uint8_t(j[i + 3]);
    // C4, C8 and CC lie within the start-of-frame range but are not frame headers (C4 holds
    // Huffman tables), so reading a size from them would give nonsense.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // After marker, length and a precision byte comes the height, then the width, both
      // big-endian: 01 0E is 270 and 01 E0 is 480. The pair is returned the other way round, width
      // first.
      int h = uint8_t(j[i + 5]) << 8 | uint8_t(j[i + 6]);
      int w = uint8_t(j[i + 7]) << 8 | uint8_t(j[i + 8]);
      return {w, h};
    }
    // The length counts its own two bytes but not the marker's two, hence the 2.
    i += 2 + len;
  }
  return {0, 0};
}

// The real Debian ffmpeg renders a still image and a video frame, and with
// heif-convert a HEIC photo.
TEST_F(ThumbnailTest, RealFfmpeg) {
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  if (::access(ffmpeg.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << ffmpeg;
  std::string jpg = dir_ + "/src.jpg", mp4 = dir_ + "/src.mp4";
  // RunProcess gives a result that tests false on success, so ASSERT_FALSE means the tool worked.
  ASSERT_FALSE(util::RunProcess(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=1280x720", "-frames:v", "1", "-y", jpg},
                                60s));
  ASSERT_FALSE(util::RunProcess(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-t", "1",
                                         "-pix_fmt", "yuv420p", "-y", mp4},
                                60s));
  // The same picture in every other kind, each read with its fixed demuxer.
  for (const char* ext : {"png", "webp"}) {
    ASSERT_FALSE(util::RunProcess(ffmpeg, {"-i", jpg, "-y", dir_ + "/src." + ext}, 60s)) << ext;
  }
  for (const char* ext : {"mov", "mkv", "m4v"}) {
    ASSERT_FALSE(util::RunProcess(ffmpeg, {"-i", mp4, "-c", "copy", "-f", std::string(ext) == "mkv" ? "matroska" : "mp4",
                                           "-y", dir_ + "/src." + ext},
                                  60s))
        << ext;
  }
  // Encoded anew as MPEG-4 video, unlike the containers above, which take a copy of the mp4's
  // streams.
  ASSERT_FALSE(util::RunProcess(ffmpeg, {"-i", mp4, "-c:v", "mpeg4", "-y", dir_ + "/src.avi"}, 60s));
  tools_.ffmpeg_places = {ffmpeg};
  // source is the file that is read and filename the client's name, which decides how it is read.
  // The last name holds a %d, which must come out in the log line unchanged.
  struct Case {
    std::string source, filename;
  } cases[] = {{jpg, "IMG_0001.JPG"},          {mp4, "MOV_0001.mp4"},          {dir_ + "/src.heic", "IMG_0002.HEIC"},
               {dir_ + "/src.png", "a.png"},   {dir_ + "/src.webp", "a.WEBP"}, {dir_ + "/src.mov", "IMG_0003.MOV"},
               {dir_ + "/src.mkv", "b.mkv"},   {dir_ + "/src.m4v", "c.m4v"},   {dir_ + "/src.avi", "d.avi"},
               {jpg, "IMG_%d.jpeg"}};
  // A real HEIC of the same picture, made here with heif-enc.
  const bool heif = ::access("/usr/bin/heif-enc", X_OK) == 0 && ::access("/usr/bin/heif-convert", X_OK) == 0;
  if (heif) {
    ASSERT_FALSE(util::RunProcess("/usr/bin/heif-enc", {"-q", "50", "-o", dir_ + "/src.heic", jpg}, 60s));
    tools_.heif_convert = "/usr/bin/heif-convert";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    if (c.source.ends_with(".heic") && !heif) {
      // A failure rather than a skip, and not a fatal one: the gap is reported while the remaining
      // cases still run.
      ADD_FAILURE() << "heif-enc or heif-convert missing (Debian package libheif-examples)";
      continue;
    }
    writeFile(thumb_, "0123456789");
    testing::internal::CaptureStderr();
    Thumbnailer(tools_).maybeRegenerateThumbnail(c.source, thumb_, c.filename);
    EXPECT_EQ(logLines(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"[thumbnail] 服务端补偿缩略图: " + c.filename});
    std::string out = readFile(thumb_);
    ASSERT_GT(out.size(), 3u);
    EXPECT_EQ(out.substr(0, 3), "\xFF\xD8\xFF");
    auto [w, h] = jpegSize(out);
    // Fitting 1280 x 720 into 480 x 480 scales by 480 / 1280, so the height becomes 720 * 0.375 =
    // 270.
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 270);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// An original is the client's bytes: a playlist under a video's or a
// picture's name must not make ffmpeg read the files it names (here a
// video and a picture beside it; on a server, another user's originals).
TEST_F(ThumbnailTest, PlaylistsDisguisedAsMediaReadNothingElse) {
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  if (::access(ffmpeg.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << ffmpeg;
  const std::string secret_ts = dir_ + "/secret.ts", secret_jpg = dir_ + "/secret.jpg";
  ASSERT_FALSE(util::RunProcess(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "1", "-pix_fmt",
                                         "yuv420p", "-y", secret_ts},
                                60s));
  ASSERT_FALSE(util::RunProcess(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", "-y",
                                         secret_jpg},
                                60s));
  tools_.ffmpeg_places = {ffmpeg};
  // The smallest playlist that serves: one segment of one second, and an end marker so that a
  // reader does not wait for more.
  auto hls = [](const std::string& segment) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + segment + "\n#EXT-X-ENDLIST\n";
  };
  // The files named are local, so the file-only protocol rule alone would let them be opened; what
  // these cases test is that the demuxer fixed by the extension does not accept a playlist.
  struct Case {
    std::string filename, bytes;
  } cases[] = {
      {"clip.mp4", hls(secret_ts)},
      {"clip.MOV", hls("file:" + secret_ts)},
      {"clip.mkv", hls(secret_ts)},
      {"clip.avi", hls(secret_ts)},
      {"IMG_1.jpg", hls(secret_ts)},
      {"IMG_1.png", "ffconcat version 1.0\nfile secret.jpg\n"},
      {"IMG_1.webp", "ffconcat version 1.0\nfile secret.ts\n"},
      {"clip.m4v", "ffconcat version 1.0\nfile secret.ts\n"},
  };
  // What today's ffmpeg makes of the playlist when it may guess: a frame of
  // the file it names (so the cases above do test something).
  writeFile(original_, hls(secret_ts));
  // No -f here, so ffmpeg picks the demuxer from the content. If this stopped producing a picture,
  // failures in the loop below would prove nothing.
  ASSERT_FALSE(util::RunProcess(ffmpeg, {"-i", original_, "-vframes", "1", "-y", dir_ + "/guessed.jpg"}, 60s));
  ASSERT_GT(fs::file_size(dir_ + "/guessed.jpg"), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    writeFile(original_, c.bytes);
    writeFile(thumb_, "placeholder");
    const auto log = run(c.filename);
    ASSERT_EQ(log.size(), 1u);
    // This part of the message is common to the still-image and video failures. "exit status"
    // means that ffmpeg refused the input itself, not that it was killed at the deadline.
    EXPECT_NE(log[0].find("失败 " + c.filename + ": exit status "), std::string::npos) << log[0];
    EXPECT_EQ(readFile(thumb_), "placeholder");
    EXPECT_TRUE(leftovers().empty());
  }
}

// A PNG of 16000 x 16000 pixels at 16 bits per RGBA channel (2 GB once
// decoded) in a few hundred bytes: the header, and image data that stops
// after its first bytes.
std::string gigapixelPNG() {
  // PNG stores its integers with the most significant byte first.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto crc = [](const std::string& bytes) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) {
      c ^= b;
      // Bitwise CRC-32. 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so
      // the polynomial is applied only for a set bit, without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    // The length field counts the data alone, while the checksum covers type and data. A wrong
    // checksum could get the file rejected before any large allocation, and the test would pass
    // for the wrong reason.
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  // Width, height, then 16 bits per channel, colour type 6 (RGBA), and zeros for compression,
  // filter and interlace. The braces matter: they list five bytes, where parentheses would mean a
  // repeat count. At 8 bytes a pixel this is 16000 * 16000 * 8 = 2,048,000,000 bytes.
  const std::string ihdr = be32(16000) + be32(16000) + std::string{16, 6, 0, 0, 0};
  // A zlib stream whose one stored block promises 65535 bytes and brings 200.
  std::string idat = {0x78, 0x01, 0x01, char(0xff), char(0xff), 0x00, 0x00};
  idat += std::string(200, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// The real ffmpeg on an original that decodes to gigapixels: the tool runs
// out of its address space and fails, and the placeholder stays as it was.
TEST_F(ThumbnailTest, GigapixelOriginalFailsWithinTheToolsMemoryLimit) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  // address_space keeps its default of 1 GiB (1,073,741,824 bytes), about half of what the decoded
  // picture needs.
  tools_.ffmpeg_places = {"/usr/bin/ffmpeg"};
  tools_.deadline = 30s;
  const std::string png = gigapixelPNG();
  // The parts add up to 264 bytes: 8 of signature, 25 for IHDR, 219 for IDAT (12 of framing, 7 of
  // stream header, 200 of data) and 12 for IEND.
  ASSERT_LT(png.size(), 400u);
  writeFile(original_, png);
  writeFile(thumb_, "placeholder");
  const auto log = run("huge.png");
  ASSERT_EQ(log.size(), 1u);
  // rfind with position 0 is a prefix test. Asking for "exit status" rules out a kill at the
  // deadline, so the tool must have given up by itself.
  EXPECT_EQ(log[0].rfind("[thumbnail] ffmpeg 生成图片缩略图失败 huge.png: exit status ", 0), 0u) << log[0];
  EXPECT_EQ(readFile(thumb_), "placeholder");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace kestrum::media
