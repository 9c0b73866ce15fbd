#pragma once
// A fast writer of the Media JSON form for pages of records: the same text
// as to_json(ordered_json&, const Media&) dumped compactly, without
// building a JSON tree per record.

#include <string>
#include <string_view>

#include "db/types.h"

namespace kestrum::db {

// Appends the record's JSON object to out.
void AppendMediaJSON(std::string& out, const Media& m);

// Appends the summary's JSON object: the same text as
// to_json(ordered_json&, const MediaMeta&) dumped compactly (an address list
// runs to tens of thousands of entries on a large library).
void AppendMetaJSON(std::string& out, const MediaMeta& m);

// Appends a sync check's answer, {"need_media":[...],"need_original":{...}}:
// the ids in the answer's order, the map in key order (a large batch has
// tens of thousands of each).
void AppendSyncCheckJSON(std::string& out, const SyncCheckResult& r);

// The pieces it is made of, for other answers written straight into text:
// a JSON string exactly as the JSON library dumps it (invalid UTF-8
// replaced), and a decimal integer.
void AppendJSONString(std::string& out, std::string_view s);
void AppendJSONInt(std::string& out, int64_t v);

}  // namespace kestrum::db
