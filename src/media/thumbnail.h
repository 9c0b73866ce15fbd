#pragma once
// Server-side thumbnail regeneration. A client's thumbnail of at most 1024
// bytes is a placeholder; once the original has arrived, a proper thumbnail
// (fitting 480 x 480) is rendered from it with sips or ffmpeg and renamed
// over the placeholder, so readers of the thumbnail see the old file or the
// new one, whole. Nothing here fails the caller: every outcome is at most one
// "[thumbnail]" log line.
//
// HEIC and HEIF originals where sips is absent (Linux, whose ffmpeg cannot
// decode them) are first decoded with heif-convert into a temporary
// directory of their own beside the thumbnail (the thumbnail's path +
// ".heif-" + 6 random characters), then scaled by the ffmpeg still-image
// command; one deadline covers both runs. Without heif-convert they go to
// ffmpeg directly.
//
// Each run renders into a temporary file of its own beside the thumbnail
// (the thumbnail's path + "." + random hex + ".tmp.jpg"), so two runs for
// the same thumbnail at once never write into each other's output.
//
// An original is the client's bytes under the client's name: ffmpeg reads it
// with a demuxer fixed by the name's extension and through the file protocol
// only, so that a playlist disguised as a video (an HLS .m3u8 named x.mp4)
// cannot make it read other files, such as another user's originals.
//
// A Thumbnailer is an immutable value: its const methods may be called from
// any number of threads at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/process.h"

namespace kestrum::media {

class Thumbnailer {
 public:
  // Where the tools live and how long one run may take. The defaults are the
  // production values; tests point them at stand-ins.
  struct Tools {
    std::string sips = "/usr/bin/sips";
    // Tried in order; the first that exists is used. PATH is not consulted.
    std::vector<std::string> ffmpeg_places = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                                              "/usr/bin/ffmpeg"};
    std::string heif_convert = "/usr/bin/heif-convert";
    std::chrono::milliseconds deadline{30000};
    // Address space of each tool run (RLIMIT_AS), so that an original that
    // decodes to gigapixels makes the tool fail instead of exhausting the
    // machine; the thumbnail then stays as it was. 0: no limit.
    uint64_t address_space = uint64_t{1} << 30;
  };

  Thumbnailer() = default;
  explicit Thumbnailer(Tools tools) : tools_(std::move(tools)) {}

  // Replaces the thumbnail at thumbnail_path with one rendered from the
  // original at original_path when the thumbnail exists and is at most 1024
  // bytes and filename (the client's name for the original, also used in log
  // lines) has an extension of a known kind. An empty thumbnail_path does
  // nothing. Blocks for at most one tool run (the deadline) plus a few
  // file-system steps. The new thumbnail is rendered into temp_dir (on the
  // thumbnail's file system; empty: beside the thumbnail) and renamed over
  // the old one.
  void maybeRegenerateThumbnail(const std::string& original_path, const std::string& thumbnail_path,
                                const std::string& filename, const std::string& temp_dir = "") const;

  // Renders a still image from source, read with the demuxer named (never
  // one ffmpeg guesses) and through the file protocol only, into output
  // with ffmpeg, killing it at deadline. On failure logs, removes output
  // and returns false.
  bool runFfmpegImage(std::chrono::steady_clock::time_point deadline, const std::string& source, const char* demuxer,
                      const std::string& output, const std::string& filename) const;

  const Tools& tools() const { return tools_; }

 private:
  // heif-convert, then runFfmpegImage on what it decoded; the decoded files
  // are removed on every way out. On failure logs and returns false.
  bool renderHeif(std::chrono::steady_clock::time_point deadline, const std::string& source,
                  const std::string& thumbnail_path, const std::string& output, const std::string& filename) const;

  util::ProcessLimits limits() const { return {tools_.address_space}; }

  Tools tools_;
};

// The first of places that exists (symbolic links followed), or "" when none
// does. The no-argument form looks at the default places.
std::string findFfmpeg(const std::vector<std::string>& places);
std::string findFfmpeg();

}  // namespace kestrum::media
