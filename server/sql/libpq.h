#pragma once

// libpq, opened when the first PostgreSQL connection string is read (see
// platform/shared_library.h), and the table of the functions this layer calls.

#include <libpq-fe.h>

#include <string>

#include "platform/shared_library.h"
#include "server/sql/error.h"

namespace trov::sql {

#define TROV_LIBPQ_FUNCTIONS(X)                                                                              \
  X(PQclear) X(PQcmdStatus) X(PQcmdTuples) X(PQconnectdbParams) X(PQconninfoFree) X(PQconninfoParse)         \
  X(PQdescribePrepared) X(PQerrorMessage) X(PQexec) X(PQexecPrepared) X(PQfinish) X(PQfname) X(PQfreemem)   \
  X(PQftype) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQnfields) X(PQnparams) X(PQntuples)             \
  X(PQparamtype) X(PQprepare) X(PQresultErrorField) X(PQresultErrorMessage) X(PQresultStatus)               \
  X(PQsetNoticeProcessor) X(PQstatus)

struct LibPq {
  TROV_LIBPQ_FUNCTIONS(TROV_SHARED_FUNCTION)
};

inline constexpr const char* kLibPqName = "libpq.so.5";

// Opens the library `soname` and finds every function of the table.
DbResult<LibPq> open_libpq(const std::string& soname);

// libpq.so.5, opened once for the process; every later call gives the first
// answer. Anything that makes a connection or reads a connection string
// calls this first.
DbResult<const LibPq*> load_libpq();

// The table, once load_libpq() has succeeded: every connection and result
// exists only after that.
const LibPq& libpq();

}  // namespace trov::sql
