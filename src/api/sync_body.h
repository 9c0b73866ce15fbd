#pragma once
// The sync check's body read in one pass, without a JSON tree: a phone's
// batch holds tens of thousands of ids, and building the tree (a node per
// id) and then copying each id out of it cost about a fifth of the request
// (callgrind, 32,000 ids). Binds exactly as parseObject with bindString
// and bindStringList do: the body must be one JSON object; of a member
// named twice the last counts; device_id a string (null or absent: empty);
// external_ids a list of strings (null or absent: not present).

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::api {

// False when the body is not valid JSON, not an object, or a member has
// another type; the outputs are then unspecified. present tells whether
// external_ids was there and not null.
bool bindSyncCheckBody(std::string_view body, std::string& device_id, std::vector<std::string>& ids,
                       bool& present);

}  // namespace kestrum::api
