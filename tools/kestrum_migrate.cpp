// kestrum-migrate CONFIG DATABASE_URL: moves the catalogue of the library
// that CONFIG describes (its db_file) into the empty PostgreSQL database at
// DATABASE_URL, in one transaction, with a line per table. Stop the server
// first; afterwards set database_url in CONFIG and start it again.
//
// Exit status: 0 moved, 1 not moved (nothing was written to the target),
// 2 wrong arguments or an unreadable config.

#include <cstdio>
#include <string>
#include <string_view>

#include "config/config.h"
#include "db/postgres/migrate.h"

using namespace kestrum;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kestrum-migrate CONFIG DATABASE_URL\n", stderr);
    return 2;
  }
  auto loaded = config::Load(argv[1]);
  if (!loaded.ok()) {
    std::fprintf(stderr, "kestrum-migrate: 加载配置失败: %s\n", loaded.error.message().c_str());
    return 2;
  }
  const std::string_view url = argv[2];
  if (!url.starts_with("postgresql://") && !url.starts_with("postgres://")) {
    std::fputs("kestrum-migrate: DATABASE_URL must be a postgresql:// URL\n", stderr);
    return 2;
  }
  std::printf("kestrum-migrate: %s -> PostgreSQL\n", loaded.value.DBFile.c_str());
  std::fflush(stdout);
  Error err = db::MigrateToPostgres(loaded.value.DBFile, argv[2], [](const std::string& line) {
    std::printf("✓ %s\n", line.c_str());
    std::fflush(stdout);
  });
  if (err) {
    std::fprintf(stderr, "kestrum-migrate: 迁移失败: %s\n", err.message().c_str());
    return 1;
  }
  std::puts("kestrum-migrate: done; set database_url in the config and start the server");
  return 0;
}
