#pragma once
// libpq, loaded the first time a PostgreSQL catalogue is opened rather than
// linked: a server on its SQLite file (every household) never maps it and
// the twenty libraries it pulls in. The engine calls the client library
// through these pointers only: pq::PQexec(...), never ::PQexec.

#include <libpq-fe.h>

#include "util/result.h"

#define KESTRUM_LIBPQ_FUNCTIONS(X)                                                                            \
  X(PQclear) X(PQcmdTuples) X(PQconnectdb) X(PQconnectdbParams) X(PQconsumeInput) X(PQerrorMessage) X(PQexec) X(PQexecParams) X(PQexecPrepared)       \
  X(PQfinish) X(PQfreemem) X(PQgetResult) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQnotifies) X(PQntuples) X(PQprepare)              \
  X(PQputCopyData) X(PQputCopyEnd) X(PQresultErrorField) X(PQresultErrorMessage) X(PQresultStatus) X(PQsetNoticeProcessor) X(PQsocket) \
  X(PQstatus) X(PQtransactionStatus)

namespace kestrum::db::pg::pq {

// Loads the library once (any thread; later calls give the first answer):
// an error naming it when it is not installed.
Error Load();

#define KESTRUM_LIBPQ_DECLARE(name) extern decltype(&::name) name;
KESTRUM_LIBPQ_FUNCTIONS(KESTRUM_LIBPQ_DECLARE)
#undef KESTRUM_LIBPQ_DECLARE

}  // namespace kestrum::db::pg::pq
