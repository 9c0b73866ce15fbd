#pragma once
// A list of texts held by the caller, read by a statement as a table: the
// table-valued function id_list(?) yields one row per element, (key, value)
// = (the element's number, its text), in the list's own order. The list is
// bound as a pointer (BindTo), so nothing is copied or parsed: the sync
// check's batch of tens of thousands of ids goes to the database as it is.
// Texts may hold any bytes (NUL included); they compare as bound text does.
//
// The list and the vectors it points to must outlive the statement's run;
// Query's end (reset, bindings cleared) lets go of them.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/sqlite/sqlite.h"

namespace kestrum::db {

struct IdList {
  const std::vector<std::string>* texts = nullptr;
  // The order of the rows: order[k] is the element of the k-th row, and the
  // row's key. Empty: the elements in order, the key their position.
  const std::vector<uint32_t>* order = nullptr;

  // Binds this list as the next parameter of q (the argument of id_list).
  void BindTo(Query& q) const;
};

// Makes id_list known to a connection; called once per connection opened.
int RegisterIdList(sqlite3* db);

}  // namespace kestrum::db
