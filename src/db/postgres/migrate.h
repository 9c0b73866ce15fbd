#pragma once
// Moving a library's catalogue from its SQLite file into an empty
// PostgreSQL database (the kestrum-migrate tool).

#include <functional>
#include <string>

#include "util/result.h"

namespace kestrum::db {

// Copies every table of the SQLite catalogue at sqlite_file (brought up to
// date first, as a start of the server would) into the empty PostgreSQL
// database at url, in one transaction: either all of it arrives or
// nothing does. Refuses a target that has any table. Records and devices go
// in their filing order, so equal capture times list as before. progress
// gets one line per table ("media: 1000000 rows").
Error MigrateToPostgres(const std::string& sqlite_file, const std::string& url,
                        const std::function<void(const std::string&)>& progress);

}  // namespace kestrum::db
