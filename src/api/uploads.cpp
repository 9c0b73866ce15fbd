// Chunked upload of originals: open a session, send numbered chunks, join.

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "api/bind.h"
#include "api/handler.h"
#include "db/media_json.h"
#include "http/digest_field.h"
#include "util/numbers.h"
#include "util/sha256.h"

namespace kestrum::api {

void Handler::InitUpload(http::Context& c) const {
  std::string media_id, filename;
  int64_t total_chunks = 0, file_size = 0;
  auto body = parseObject(c.request.body);
  if (!body) return fail(c, 400, "参数错误: 请求体不是有效的 JSON 对象");
  if (!bindString(*body, "media_id", media_id)) return fail(c, 400, "参数错误: media_id 必须是字符串");
  if (!bindString(*body, "filename", filename)) return fail(c, 400, "参数错误: filename 必须是字符串");
  if (!bindInt(*body, "total_chunks", total_chunks)) return fail(c, 400, "参数错误: total_chunks 必须是整数");
  if (!bindInt(*body, "file_size", file_size)) return fail(c, 400, "参数错误: file_size 必须是整数");
  if (media_id.empty()) return fail(c, 400, "参数错误: media_id 不能为空");
  if (filename.empty()) return fail(c, 400, "参数错误: filename 不能为空");
  if (total_chunks < 1) return fail(c, 400, "参数错误: total_chunks 至少为 1");
  if (file_size < 1) return fail(c, 400, "参数错误: file_size 至少为 1");

  auto media = db_.GetMedia(media_id, userID(c));
  if (!media.ok()) return failStore(c, media.error);
  if (!media.value) return fail(c, 403, "media 不存在");

  auto session = db_.CreateUploadSession(media_id, filename, total_chunks, file_size);
  if (!session.ok()) return failStore(c, session.error);
  ok(c, Json{{"upload_id", session.value.ID}});
}

std::optional<Handler::ChunkTarget> Handler::chunkTarget(http::Context& c) const {
  const util::ParsedInt index = util::ParseInt64(c.Param("chunk_index"));
  if (!index.ok) {
    fail(c, 400, "无效的 chunk_index");
    return std::nullopt;
  }

  const std::string upload_id = c.Param("upload_id");
  auto session = db_.GetUploadSession(upload_id);
  if (!session.ok()) {
    failStore(c, session.error);
    return std::nullopt;
  }
  if (!session.value) {
    fail(c, 404, "upload session 不存在");
    return std::nullopt;
  }
  auto media = db_.GetMedia(session.value->MediaID, userID(c));
  if (!media.ok()) {
    failStore(c, media.error);
    return std::nullopt;
  }
  if (!media.value) {
    fail(c, 403, "media 不存在");
    return std::nullopt;
  }
  if (index.value < 0 || index.value >= session.value->TotalChunks) {
    fail(c, 400, "chunk_index 超出范围");
    return std::nullopt;
  }
  // Only an id the store found reaches the file system.
  return ChunkTarget{session.value->ID, index.value};
}

namespace {

// A chunk's body on its way to the staging file, as the server hands it
// over; the answer is given by UploadChunk once the whole body is in.
class ChunkBody final : public http::BodySink {
 public:
  ChunkBody(Handler::ChunkTarget target, std::unique_ptr<storage::Storage::ChunkWriter> writer,
            std::optional<util::Sha256Digest> expect)
      : target(std::move(target)), writer(std::move(writer)), expect(expect) {}
  Error Write(std::string_view bytes) override { return writer->Append(bytes); }

  const Handler::ChunkTarget target;
  const std::unique_ptr<storage::Storage::ChunkWriter> writer;
  const std::optional<util::Sha256Digest> expect;
};

}  // namespace

std::unique_ptr<http::BodySink> Handler::OpenChunk(http::Context& c) const {
  auto target = chunkTarget(c);
  if (!target) return nullptr;
  const http::DigestField stated = http::RequestDigest(c.request, "Content-Digest");
  if (stated.kind == http::DigestField::kMalformed) {
    fail(c, 400, "参数错误: Content-Digest");
    return nullptr;
  }
  auto writer = storage_.BeginChunk(target->upload_id, target->index);
  if (!writer.ok()) {
    fail(c, 500, "保存 chunk 失败");
    return nullptr;
  }
  std::optional<util::Sha256Digest> expect;
  if (stated.kind == http::DigestField::kSha256) expect = stated.digest;
  return std::make_unique<ChunkBody>(std::move(*target), std::move(writer.value), expect);
}

void Handler::UploadChunk(http::Context& c) const {
  // Through OpenChunk: the checks are done and the body is staged.
  if (auto* body = static_cast<ChunkBody*>(c.request.body_sink.get())) {
    // A body the client broke off is incomplete: nothing is staged.
    if (c.request.body_incomplete) return fail(c, 413, "chunk 过大");
    storage::Storage::ChunkCheck check;
    if (body->expect) check.expect = &*body->expect;
    return stageChunk(c, body->target, check, [body](storage::Storage::ChunkCheck* ch) { return body->writer->Commit(ch); });
  }

  // A body too large for the route, or one that arrived in chunked transfer
  // coding, read whole into memory within the limit.
  auto target = chunkTarget(c);
  if (!target) return;
  if (c.request.body_too_large) return fail(c, 413, "chunk 过大");

  const http::DigestField stated = http::RequestDigest(c.request, "Content-Digest");
  if (stated.kind == http::DigestField::kMalformed) return fail(c, 400, "参数错误: Content-Digest");
  storage::Storage::ChunkCheck check;
  if (stated.kind == http::DigestField::kSha256) check.expect = &stated.digest;
  std::string_view whole = c.request.body;
  stageChunk(c, *target, check, [this, &target, &whole](storage::Storage::ChunkCheck* ch) {
    return storage_.WriteChunk(target->upload_id, target->index,
                               [&whole](char* buf, size_t n) -> Result<size_t> {
                                 const size_t got = std::min(n, whole.size());
                                 std::memcpy(buf, whole.data(), got);
                                 whole.remove_prefix(got);
                                 return {got, Error()};
                               },
                               ch);
  });
}

void Handler::stageChunk(http::Context& c, const ChunkTarget& t, storage::Storage::ChunkCheck& check,
                         const std::function<Error(storage::Storage::ChunkCheck*)>& write) const {
  // The row follows the whole file: a listed chunk always has its file.
  check.record = [this, &t](const util::Sha256Digest& digest, int64_t size) {
    return db_.RecordChunk(t.upload_id, t.index, util::HexDigest(digest), size);
  };
  Error err = write(&check);
  if (check.mismatch) {
    if (metrics_) metrics_->upload_verification_failures.Add();
    return fail(c, 400, "chunk 校验失败");
  }
  if (err) return fail(c, 500, "保存 chunk 失败");
  if (metrics_) metrics_->upload_bytes.Add(static_cast<uint64_t>(check.size));
  ok(c, Json{{"chunk_index", t.index}});
}

namespace {

// The name another asset's original cannot hold: the media id goes in
// before the extension ("IMG_1~<media id>.HEIC").
std::string distinctName(const std::string& filename, const std::string& media_id) {
  const size_t dot = filename.rfind('.');
  if (dot == std::string::npos || dot == 0) return filename + "~" + media_id;
  return filename.substr(0, dot) + "~" + media_id + filename.substr(dot);
}

}  // namespace

// Two assets of one device with the same capture date and file name must
// not share one original. The plain name goes to the first asset that
// claims it (an exclusive create reserves it); any other asset gets a name
// holding its own media id. A record re-uploading its original keeps the
// name it already has, so it replaces its own file.
Handler::OriginalTarget Handler::originalTarget(const db::Media& media, const std::string& filename) const {
  OriginalTarget t;
  t.path = storage_.OriginalPath(media.DeviceID, media.Year, media.Month, media.Day, filename);
  if (t.path.empty()) return t;  // a name that cannot be a path element; the join refuses it
  t.link = storage::Storage::OriginalLink(media.DeviceID, media.Year, media.Month, media.Day, filename);
  const std::string other = distinctName(filename, media.ID);
  const std::string other_link = storage::Storage::OriginalLink(media.DeviceID, media.Year, media.Month, media.Day, other);
  if (media.OriginalPath == t.link) return t;
  if (media.OriginalPath != other_link) {
    const Result<bool> made = storage_.CreateExclusive(t.path);
    if (made.ok() && made.value) {
      t.reserved = true;
      return t;
    }
    if (!made.ok()) return t;  // let the join report what is wrong
  }
  t.path = storage_.OriginalPath(media.DeviceID, media.Year, media.Month, media.Day, other);
  t.link = other_link;
  return t;
}

namespace {

// The digest a finalize states, from its JSON body ({"sha256": "<hex>"})
// and/or its Repr-Digest header. An empty body, or an object without
// "sha256" (or with null), states nothing. ok is false when either form is
// malformed or the two disagree.
struct statedDigest {
  bool ok = true;
  std::optional<util::Sha256Digest> digest;
};

statedDigest finalizeDigest(const http::Request& req) {
  statedDigest out;
  std::string_view body = req.body;
  while (!body.empty() && std::string_view(" \t\r\n").find(body.front()) != std::string_view::npos) body.remove_prefix(1);
  if (!body.empty()) {
    auto obj = parseObject(req.body);
    if (!obj) return {false, {}};
    auto it = obj->find("sha256");
    if (it != obj->end() && !it->is_null()) {
      if (!it->is_string()) return {false, {}};
      out.digest = util::ParseHexDigest(it->get<std::string>());
      if (!out.digest) return {false, {}};
    }
  }
  const http::DigestField header = http::RequestDigest(req, "Repr-Digest");
  if (header.kind == http::DigestField::kMalformed) return {false, {}};
  if (header.kind == http::DigestField::kSha256) {
    if (out.digest && *out.digest != header.digest) return {false, {}};
    out.digest = header.digest;
  }
  return out;
}

// An inventory lists at most this many missing indices, the lowest first; a
// client sends those and asks again.
constexpr int64_t kMissingListed = 100000;

// Writes the indices below total that were not received, in order, as the
// gaps between the received ones, at most kMissingListed of them: the work
// and the text are bounded by what arrived, whatever total a client chose.
class missingList {
 public:
  missingList(std::string& out, int64_t total) : out_(out), total_(total) {}

  // index ascends from call to call, each below total.
  void Received(int64_t index) {
    writeBelow(index);
    next_ = index + 1;
    ++received_;
  }
  void Finish() { writeBelow(total_); }
  bool Truncated() const { return total_ - received_ > kMissingListed; }

 private:
  void writeBelow(int64_t end) {
    for (; next_ < end && written_ < kMissingListed; ++next_, ++written_) {
      if (written_ > 0) out_ += ',';
      db::AppendJSONInt(out_, next_);
    }
  }

  std::string& out_;
  const int64_t total_;
  int64_t next_ = 0;
  int64_t received_ = 0;
  int64_t written_ = 0;
};

}  // namespace

void Handler::ChunkInventory(http::Context& c) const {
  auto session = db_.GetUploadSession(c.Param("upload_id"));
  if (!session.ok()) return failStore(c, session.error);
  if (!session.value) return fail(c, 404, "upload session 不存在");
  const db::UploadSession& s = *session.value;

  auto media = db_.GetMedia(s.MediaID, userID(c));
  if (!media.ok()) return failStore(c, media.error);
  if (!media.value) return fail(c, 403, "media 不存在");

  // Written straight into the answer's text, keys in alphabetical order,
  // with the rows streamed from the store into it: at thousands of chunks,
  // trees of JSON values, or lists of rows gathered first, cost more than
  // the rest of the request together (mostly faulting in fresh memory).
  // Nothing here is sized by total_chunks, which the client chose.
  const bool complete = s.Status == "complete";
  std::string body(kOkStart);
  body += "{\"file_size\":";
  db::AppendJSONInt(body, s.FileSize);
  body += ",\"media_id\":";
  db::AppendJSONString(body, s.MediaID);
  body += ",\"missing\":[";
  const size_t missingAt = body.size();
  std::string missing;
  bool truncated = false;
  body += ",\"received\":[";
  if (complete) {
    auto d = db_.GetUploadDigest(s.ID);
    if (!d.ok()) return failStore(c, d.error);
    body += ']';
    if (!d.value.empty()) {
      body += ",\"sha256\":";
      db::AppendJSONString(body, d.value);
    }
  } else {
    auto files = storage_.StagedChunks(s.ID);
    if (!files.ok()) return fail(c, 500, "查询失败");
    // Room for every received chunk's entry.
    body.reserve(body.size() + files.value.size() * 100 + 256);
    // A chunk is received when its file is staged and its row recorded; the
    // row is written after the file is whole, so both together mean whole.
    // Rows and files both come in ascending index order.
    missingList gaps(missing, s.TotalChunks);
    auto file = files.value.begin();
    bool first = true;
    Error err = db_.EachChunkDigest(s.ID, [&](const db::ChunkDigest& row) {
      if (row.Index < 0 || row.Index >= s.TotalChunks) return;
      while (file != files.value.end() && *file < row.Index) ++file;
      if (file == files.value.end() || *file != row.Index) return;
      gaps.Received(row.Index);
      if (!first) body += ',';
      first = false;
      body += "{\"index\":";
      db::AppendJSONInt(body, row.Index);
      body += ",\"sha256\":\"";  // checked hex: nothing to escape
      body += row.Sha256;
      body += "\",\"size\":";
      db::AppendJSONInt(body, row.Size);
      body += '}';
    });
    if (err) return failStore(c, err);
    body += ']';
    gaps.Finish();
    truncated = gaps.Truncated();
  }
  missing += ']';
  if (truncated) missing += ",\"missing_truncated\":true";
  body.insert(missingAt, missing);
  body += ",\"status\":";
  db::AppendJSONString(body, s.Status);
  body += ",\"total_chunks\":";
  db::AppendJSONInt(body, s.TotalChunks);
  body += ",\"upload_id\":";
  db::AppendJSONString(body, s.ID);
  body += '}';
  okWritten(c, std::move(body));
}

void Handler::FinalizeUpload(http::Context& c) const {
  // Before the session is read: a sweep then leaves its chunks alone.
  const auto finalizing = storage_.BeginFinalize(c.Param("upload_id"));
  auto session = db_.GetUploadSession(c.Param("upload_id"));
  if (!session.ok()) return failStore(c, session.error);
  if (!session.value) return fail(c, 404, "upload session 不存在");
  const db::UploadSession& s = *session.value;

  auto found = db_.GetMedia(s.MediaID, userID(c));
  if (!found.ok()) return failStore(c, found.error);
  if (!found.value) return fail(c, 403, "media 不存在");
  const db::Media& media = *found.value;
  if (storageAway(c)) return;

  const statedDigest stated = finalizeDigest(c.request);
  if (!stated.ok) return fail(c, 400, "参数错误: sha256");

  // The join hashes what it writes; a stated digest that differs leaves the
  // record, any earlier original and the staged chunks as they were.
  const OriginalTarget target = originalTarget(media, s.Filename);
  storage::Storage::JoinCheck check;
  if (stated.digest) check.expect = &*stated.digest;
  if (Error err = storage_.AssembleChunks(s.ID, s.TotalChunks, target.path, &check)) {
    if (target.reserved) storage_.RemoveFile(target.path);
    if (check.mismatch) {
      if (metrics_) metrics_->upload_verification_failures.Add();
      return fail(c, 422, "文件校验失败");
    }
    return fail(c, 500, "组装文件失败: " + err.message());
  }
  const std::string sha256 = util::HexDigest(check.digest);
  const int64_t size = check.size;
  // The join is durable where it was written; the record may name it only
  // while that is still the library the links lead to. Otherwise it goes as
  // a failed join does, and the session and its chunks stay for the
  // client's next finalize.
  if (storageLeft(c)) {
    if (target.reserved) storage_.RemoveFile(target.path);
    return;
  }

  // The digest first: the file at the link is already the new one, and a
  // stop between the two writes must not leave an old digest served with it.
  if (db_.RecordOriginalDigest(s.ID, media.ID, target.link, sha256)) return fail(c, 500, "更新数据库失败");
  if (db_.SetMediaOriginal(media.ID, target.link, size)) return fail(c, 500, "更新数据库失败");
  // An original that arrived under another name before is not left behind.
  if (!media.OriginalPath.empty() && media.OriginalPath != target.link) {
    storage_.DeleteMediaFiles("", media.OriginalPath);
  }
  (void)db_.CompleteUploadSession(s.ID);

  std::thread([store = &storage_, id = s.ID] { store->CleanChunks(id); }).detach();

  // The stored link leads the write only inside the thumbnail tree.
  const std::string thumbnail =
      storage_.LinkedFile(media.ThumbnailPath) ? storage_.ResolveFilePath(media.ThumbnailPath) : std::string();
  thumbnailer_.maybeRegenerateThumbnail(target.path, thumbnail, s.Filename, storage_.TemporaryDir());
  if (metrics_) metrics_->uploads_finalized.Add();
  if (stated.digest) return ok(c, Json{{"sha256", sha256}, {"size", size}});
  ok(c, Json{{"size", size}});
}

}  // namespace kestrum::api
