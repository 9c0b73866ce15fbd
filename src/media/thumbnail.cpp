#include "media/thumbnail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "util/log.h"
#include "util/process.h"
#include "util/uuid.h"

namespace kestrum::media {
namespace {

constexpr off_t kPlaceholderMax = 1024;
const char* const kScale = "scale=480:480:force_original_aspect_ratio=decrease";
// ffmpeg starts a codec thread per processor by default, each with its own
// stacks and buffers: on a machine with many processors the encoder could
// not even start under the address-space limit (15 processors, 1 GiB:
// "ff_frame_thread_encoder_init failed"). One frame needs one thread.
const char* const kThreads = "1";

// kWebp is apart from kStill because it goes to ffmpeg even where sips exists.
enum class Kind { kNone, kStill, kWebp, kVideo };

// The extension of the last path element, from its last dot, lower-cased.
std::string lowerExt(const std::string& filename) {
  size_t slash = filename.rfind('/');
  size_t dot = filename.rfind('.');
  // A dot before the last slash belongs to a directory: "x.jpg/IMG" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = filename.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// Expects what lowerExt returns: lower case, with the dot. An empty extension gives kNone.
Kind kindOf(const std::string& ext) {
  for (const char* e : {".jpg", ".jpeg", ".heic", ".heif", ".png"})
    if (ext == e) return Kind::kStill;
  if (ext == ".webp") return Kind::kWebp;
  for (const char* e : {".mp4", ".mov", ".avi", ".mkv", ".m4v"})
    if (ext == e) return Kind::kVideo;
  return Kind::kNone;
}

// The demuxer ffmpeg is told to use for an original with extension ext:
// never its own guess from the bytes, which would take a playlist (HLS, a
// concat list) named x.mp4 for what it is and read the files it names. A
// single image is read with its own format's one-image demuxer (image2 would
// read a "%d" in the name as a numbered sequence). HEIC and HEIF, which
// ffmpeg 5.1 cannot decode, are ISO media files like MP4.
const char* demuxerOf(const std::string& ext) {
  if (ext == ".jpg" || ext == ".jpeg") return "jpeg_pipe";
  if (ext == ".png") return "png_pipe";
  if (ext == ".webp") return "webp_pipe";
  if (ext == ".avi") return "avi";
  if (ext == ".mkv") return "matroska";
  return "mov";  // .mp4 .mov .m4v .heic .heif: every other kind kindOf knows
}

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// "." and "/" map to themselves, which is what ends the recursion in mkdirAll.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0755 before the umask. Error text "mkdir <dir>: <text>".
std::string mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return "mkdir " + dir + ": " + std::strerror(ENOTDIR);
  }
  std::string parent = dirOf(dir);
  if (parent != dir) {
    std::string err = mkdirAll(parent);
    if (!err.empty()) return err;
  }
  // EEXIST is no error: another run may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir " + dir + ": " + std::strerror(errno);
  return {};
}

// A temporary output in temp_dir (or beside the thumbnail), unique to this
// run. The ".jpg" ending makes ffmpeg pick its JPEG writer.
std::string tempPathFor(const std::string& thumbnail_path, const std::string& temp_dir) {
  std::string id;
  for (char c : util::NewUUID())
    if (c != '-') id.push_back(c);
  if (!temp_dir.empty()) return temp_dir + "/thumbnail-" + id.substr(0, 16) + ".tmp.jpg";
  return thumbnail_path + "." + id.substr(0, 16) + ".tmp.jpg";
}

bool isHeif(const std::string& ext) { return ext == ".heic" || ext == ".heif"; }

}  // namespace

std::string findFfmpeg(const std::vector<std::string>& places) {
  for (const auto& p : places)
    if (exists(p)) return p;
  return {};
}

std::string findFfmpeg() { return findFfmpeg(Thumbnailer::Tools{}.ffmpeg_places); }

bool Thumbnailer::runFfmpegImage(std::chrono::steady_clock::time_point deadline, const std::string& source,
                                 const char* demuxer, const std::string& output, const std::string& filename) const {
  std::string ffmpeg = findFfmpeg(tools_.ffmpeg_places);
  if (ffmpeg.empty()) {
    log::Printf("[thumbnail] ffmpeg 未找到，跳过: {}", filename);
    return false;
  }
  // Only files: no protocol through which a crafted original could reach
  // anything else, and a fixed demuxer (see demuxerOf). One thread each for
  // the decoder and the encoder (see kThreads).
  Error err = util::RunProcess(ffmpeg,
                               {"-threads", kThreads, "-protocol_whitelist", "file", "-f", demuxer, "-i", source, "-vf",
                                kScale, "-threads", kThreads, "-q:v", "3", "-y", output},
                               deadline, limits());
  if (err) {
    log::Printf("[thumbnail] ffmpeg 生成图片缩略图失败 {}: {}", filename, err.message());
    ::unlink(output.c_str());
    return false;
  }
  return true;
}

bool Thumbnailer::renderHeif(std::chrono::steady_clock::time_point deadline, const std::string& source,
                             const std::string& thumbnail_path, const std::string& output,
                             const std::string& filename) const {
  // A directory of its own: heif-convert names its outputs itself when a
  // file holds several images (decoded-1.jpg, decoded-2.jpg, ...).
  std::string dir = thumbnail_path + ".heif-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    log::Printf("[thumbnail] heif-convert 解码失败 {}: mkdtemp {}: {}", filename, dir, std::strerror(errno));
    return false;
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::string decoded = dir + "/decoded.jpg";
  if (Error err = util::RunProcess(tools_.heif_convert, {source, decoded}, deadline, limits())) {
    log::Printf("[thumbnail] heif-convert 解码失败 {}: {}", filename, err.message());
    return false;
  }
  // The primary image, or the first of several.
  std::string image;
  for (const std::string& candidate : {decoded, dir + "/decoded-1.jpg"})
    if (exists(candidate)) {
      image = candidate;
      break;
    }
  if (image.empty()) {
    log::Printf("[thumbnail] heif-convert 解码失败 {}: 没有解码出图像", filename);
    return false;
  }
  return runFfmpegImage(deadline, image, "jpeg_pipe", output, filename);
}

void Thumbnailer::maybeRegenerateThumbnail(const std::string& original_path, const std::string& thumbnail_path,
                                           const std::string& filename, const std::string& temp_dir) const {
  const std::string ext = lowerExt(filename);
  Kind kind = kindOf(ext);
  if (kind == Kind::kNone) return;

  struct stat st;
  if (thumbnail_path.empty() || ::stat(thumbnail_path.c_str(), &st) != 0 || st.st_size > kPlaceholderMax) return;

  if (std::string err = mkdirAll(dirOf(thumbnail_path)); !err.empty()) {
    log::Printf("[thumbnail] 创建缩略图目录失败 {}: {}", filename, err);
    return;
  }

  auto deadline = std::chrono::steady_clock::now() + tools_.deadline;
  const std::string temp = tempPathFor(thumbnail_path, temp_dir);

  switch (kind) {
    case Kind::kStill:
      if (exists(tools_.sips)) {
        Error err = util::RunProcess(tools_.sips, {"-Z", "480", "--out", temp, original_path}, deadline, limits());
        if (err) {
          // No second try with ffmpeg: a failed sips is the outcome.
          log::Printf("[thumbnail] sips 生成缩略图失败 {}: {}", filename, err.message());
          ::unlink(temp.c_str());
          return;
        }
        break;
      }
      if (isHeif(ext) && exists(tools_.heif_convert)) {
        if (!renderHeif(deadline, original_path, thumbnail_path, temp, filename)) return;
        break;
      }
      [[fallthrough]];
    case Kind::kWebp:
      if (!runFfmpegImage(deadline, original_path, demuxerOf(ext), temp, filename)) return;
      break;
    case Kind::kVideo: {
      std::string ffmpeg = findFfmpeg(tools_.ffmpeg_places);
      if (ffmpeg.empty()) {
        log::Printf("[thumbnail] ffmpeg 未找到，跳过: {}", filename);
        return;
      }
      Error err = util::RunProcess(
          ffmpeg,
          {"-threads", kThreads, "-protocol_whitelist", "file", "-f", demuxerOf(ext), "-ss", "0", "-i", original_path,
           "-vframes", "1", "-vf", kScale, "-threads", kThreads, "-q:v", "3", "-y", temp},
          deadline, limits());
      if (err) {
        log::Printf("[thumbnail] ffmpeg 提取视频缩略图失败 {}: {}", filename, err.message());
        ::unlink(temp.c_str());
        return;
      }
      break;
    }
    case Kind::kNone:
      return;
  }

  struct stat out;
  if (::stat(temp.c_str(), &out) != 0 || out.st_size == 0) {
    log::Printf("[thumbnail] 未生成有效缩略图，跳过: {}", filename);
    ::unlink(temp.c_str());
    return;
  }
  if (::rename(temp.c_str(), thumbnail_path.c_str()) != 0) {
    int e = errno;
    log::Printf("[thumbnail] 替换缩略图失败 {}: rename {} {}: {}", filename, temp, thumbnail_path, std::strerror(e));
    ::unlink(temp.c_str());
    return;
  }
  log::Printf("[thumbnail] 服务端补偿缩略图: {}", filename);
}

}  // namespace kestrum::media
