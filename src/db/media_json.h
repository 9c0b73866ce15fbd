#pragma once
// A fast writer of the Media JSON form for pages of records: the same text
// as to_json(ordered_json&, const Media&) dumped compactly, without
// building a JSON tree per record.

#include <string>

#include "db/types.h"

namespace kestrum::db {

// Appends the record's JSON object to out.
void AppendMediaJSON(std::string& out, const Media& m);

}  // namespace kestrum::db
