// Start-up: each step depends on the ones before it and any failure is
// fatal. There is no orderly shutdown; the database relies on its journal.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/router.h"
#include "auth/auth.h"
#include "auth/password.h"
#include "config/config.h"
#include "db/db.h"
#include "http/metrics_listener.h"
#include "http/server.h"
#include "maintenance/catalogue.h"
#include "maintenance/sweeper.h"
#include "metrics/metrics.h"
#include "storage/storage.h"
#include "storage/volume.h"
#include "util/fd_limit.h"
#include "util/log.h"
#include "util/version.h"

using namespace kestrum;

namespace {

// Waits for SIGBUS, which on the owner's machine usually means the external
// disk holding the library went away, and for the signals that end the
// process, so that buffered log lines are written out first.
void watchSignals(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (sig != SIGBUS) {
    log::Flush();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    _exit(128 + sig);
  }
  // Only SIGBUS is in the set; its description is written as "bus error".
  log::Fatal(std::string("💥 收到信号 ") + "bus error" + "（可能是 USB 磁盘断开），服务退出，请重新挂载磁盘后重启服务");
}

// The id of the disk the library lives on. The first start (or the first
// start of a library from before the marker) writes the marker and the
// catalogue remembers its id; after that the same marker must be there, or
// the start is refused without creating anything under the storage root.
std::string checkVolume(const db::DB& store, const std::string& root) {
  constexpr std::string_view kKey = "volume_id";
  auto remembered = store.GetSetting(kKey);
  if (!remembered.ok()) log::Fatal("读取存储卷标识失败: " + remembered.error.message());
  auto found = storage::ReadVolumeID(root);
  if (!found.ok()) log::Fatal("存储卷不可用: " + root + "（" + found.error.message() + "）");
  if (remembered.value) {
    if (!found.value) {
      log::Fatal("存储卷不可用: " + root + "（没有卷标记 " + storage::kVolumeMarker + "，应为卷 " + *remembered.value +
                 "；磁盘是否已挂载？）");
    }
    if (*found.value != *remembered.value) {
      log::Fatal("存储卷不可用: " + root + "（卷标记为 " + *found.value + "，应为 " + *remembered.value + "）");
    }
    return *found.value;
  }
  std::string id;
  if (found.value) {
    id = *found.value;
  } else {
    auto written = storage::WriteVolumeMarker(root);
    if (!written.ok()) log::Fatal("初始化存储失败: " + written.error.message());
    id = written.value;
  }
  if (Error err = store.PutSetting(kKey, id)) log::Fatal("写入存储卷标识失败: " + err.message());
  return id;
}

#ifdef __GLIBC__
// Chunk bodies of 10 MiB pass through many worker threads. A fixed mmap
// threshold gives such buffers back to the system when freed (glibc's
// adaptive threshold would keep them in per-thread arenas for good), and
// two arenas keep the worker pool's idle memory small. Below that size, up
// to 8 MiB freed at the top of an arena is kept for the next request: with
// the fixed threshold the trim threshold stays at 128 KiB, and a sync check
// of 32,000 ids (some 4 MB of lists and text, freed at its end) faulted all
// its pages back in, zero-filled, every time.
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_ARENA_MAX, 2);
}
#else
void tuneAllocator() {}
#endif

// Blocked before any thread exists, so only the watcher receives them.
// SIGTERM and SIGINT keep their usual effect, after a flush of the log.
sigset_t blockWatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGBUS);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

config::Config loadConfig(const std::string& path) {
  auto loaded = config::Load(path);
  if (!loaded.ok()) log::Fatal("加载配置失败: " + loaded.error.message());
  if (loaded.value.JWTSecret.empty()) {
    log::Fatal("加载配置失败: jwt_secret 为空，无法签发或校验 token；请在配置文件中设置一个足够长的随机密钥");
  }
  return std::move(loaded.value);
}

std::unique_ptr<db::DB> openStore(const config::Config& cfg) {
  auto opened = db::DB::Open({cfg.DatabaseURL, cfg.DBFile, cfg.DatabasePool});
  if (!opened.ok()) log::Fatal("打开数据库失败: " + opened.error.message());
  if (Error err = opened.value->Init()) log::Fatal("初始化数据库失败: " + err.message());
  return std::move(opened.value);
}

// Writes every configured user with a fresh hash; their ids are the only
// ones whose tokens are admitted from this start on.
std::vector<std::string> writeUsers(const db::DB& store, const config::Config& cfg) {
  std::vector<std::string> ids;
  for (const auto& user : cfg.Users) {
    auto hash = auth::HashPassword(user.Password);
    if (!hash.ok()) log::Fatal("加密密码失败: " + hash.error.message());
    if (Error err = store.UpsertUser(user.Username, hash.value)) log::Fatal("写入用户失败: " + err.message());
    auto row = store.GetUserByUsername(user.Username);
    if (!row.ok() || !row.value) log::Fatal("读取用户失败: " + (row.ok() ? user.Username : row.error.message()));
    ids.push_back(row.value->ID);
    log::Line("✓ 用户 [" + user.Username + "] 已就绪");
  }
  return ids;
}

// The file store on the library's volume, whose guard is refreshed on a
// thread of its own: requests (the io threads' /files and /health among
// them) only read its answer.
storage::Storage openFileStore(const config::Config& cfg, const db::DB& store) {
  const std::string volumeID = checkVolume(store, cfg.StorageRoot);
  auto volume = storage::Volume::Open(cfg.StorageRoot, volumeID);
  if (!volume.ok()) log::Fatal("存储卷不可用: " + cfg.StorageRoot + "（" + volume.error.message() + "）");
  volume.value->StartRefresher();
  auto files = storage::Storage::New(cfg.StorageRoot, cfg.UploadTmpDir, volume.value);
  if (!files.ok()) log::Fatal("初始化存储失败: " + files.error.message());
  // Device ids that differ only in ASCII case are refused on every volume
  // (a library moves between disks); this only says what this one does.
  if (auto folds = files.value.CaseInsensitive(); !folds.ok()) {
    log::Line("⚠️ 无法判断存储卷是否区分大小写: " + folds.error.message());
  } else if (folds.value) {
    log::Line("🔤 存储卷不区分大小写: 只差大小写的设备 id 共用一个目录（这样的注册一律拒绝）");
  }
  return std::move(files.value);
}

// Metrics only when asked for: without them the request path counts nothing.
std::unique_ptr<metrics::Metrics> makeMetrics(const config::Config& cfg, const db::DB& store,
                                              const storage::Storage& files) {
  if (cfg.MetricsListen.empty()) return nullptr;
  auto counters = std::make_unique<metrics::Metrics>(util::Version());
  const db::DB* s = &store;
  counters->media_records = [s]() -> std::optional<int64_t> {
    auto n = s->CountMediaRecords();
    return n.ok() ? std::optional<int64_t>(n.value) : std::nullopt;
  };
  counters->db_pool_wait_seconds = [s] { return db::PoolWaitSeconds(*s); };
  const storage::Storage* f = &files;
  counters->storage_available = [f] { return f->Available(); };
  return counters;
}

std::unique_ptr<http::MetricsListener> startMetricsListener(const config::Config& cfg, const metrics::Metrics* m) {
  if (m == nullptr) return nullptr;
  auto started = http::MetricsListener::Start(cfg.MetricsListen, [m] { return m->Render(); });
  if (!started.ok()) log::Fatal("启动指标监听失败: " + started.error.message());
  return std::move(started.value);
}

// Each connection costs descriptors: the open-files limit is raised as far
// as allowed, and fewer connections are served where it still falls short.
http::ServerOptions serverOptions(const config::Config& cfg) {
  const util::ConnectionBudget budget = util::FitConnections(cfg.MaxConnections);
  if (budget.lowered) {
    log::Line("[http] 打开文件数上限为 " + std::to_string(budget.soft_limit) + "（硬上限 " +
              std::to_string(budget.hard_limit) + "），容纳不下 max_connections=" + std::to_string(cfg.MaxConnections) +
              " 个连接，实际连接上限降为 " + std::to_string(budget.connections));
  }
  http::ServerOptions serving;
  serving.max_connections = budget.connections;
  return serving;
}

}  // namespace

int main(int argc, char** argv) {
  // The one option; any other argument is the configuration file's path.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kestrum %s\n", util::Version());
    return 0;
  }
  tuneAllocator();
  const sigset_t watched = blockWatchedSignals();

  const config::Config cfg = loadConfig(argc > 1 ? argv[1] : "config.yaml");
  const std::unique_ptr<db::DB> store = openStore(cfg);
  std::vector<std::string> userIDs = writeUsers(*store, cfg);
  const storage::Storage fileStore = openFileStore(cfg, *store);

  // Nothing is in flight yet: every temporary file is a leftover.
  maintenance::Sweeper sweeper(*store, fileStore, cfg.UploadSessionTTL);
  sweeper.RunOnce(true);
  sweeper.Start();
  maintenance::CatalogueCopier copier(*store, fileStore, cfg.CatalogueBackupHours);
  copier.Start();

  auth::Auth tokens = auth::Auth::New(cfg.JWTSecret, cfg.JWTAccessTTL, cfg.JWTRefreshTTL);
  tokens.AdmitOnly(std::move(userIDs));

  const std::unique_ptr<metrics::Metrics> counters = makeMetrics(cfg, *store, fileStore);
  auto engine = api::SetupRouter(cfg, *store, tokens, fileStore, counters.get());
  const std::unique_ptr<http::MetricsListener> metricsListener = startMetricsListener(cfg, counters.get());
  http::Server server(*engine, serverOptions(cfg));

  std::thread(watchSignals, watched).detach();

  log::Line("🚀 Kestrum 服务启动 → http://" + cfg.Listen + ":" + std::to_string(cfg.Port));
  log::Line("📦 存储目录: " + cfg.StorageRoot);
  if (metricsListener) log::Line("📈 指标地址: http://" + cfg.MetricsListen + "/metrics");

  Error err = server.ListenAndServe(cfg.Listen, cfg.Port);
  log::Fatal("服务器启动失败: " + err.message());
}
