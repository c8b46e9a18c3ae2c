// libpq, loaded when the first PostgreSQL store is set up rather than with the
// program.
//
//   if (auto loaded = store::loadLibPq(); !loaded) return std::unexpected(Error{loaded.error()});
//   PGresult* result = store::pq().PQexec(connection, "SELECT 1");
//
// The client library and what it brings along (TLS, Kerberos, LDAP and their
// own dependencies: some twenty libraries) cost about 4 MiB of resident
// memory in every process that maps them, and most services keep their counts
// in SQLite. The functions keep their libpq names; the types and constants
// come from libpq's own header.
#pragma once

#include <libpq-fe.h>

#include <expected>
#include <string>

namespace store {

// The functions of libpq the store calls.
struct LibPq {
  decltype(&::PQclear) PQclear;
  decltype(&::PQconnectdbParams) PQconnectdbParams;
  decltype(&::PQconninfoFree) PQconninfoFree;
  decltype(&::PQconninfoParse) PQconninfoParse;
  decltype(&::PQconsumeInput) PQconsumeInput;
  decltype(&::PQenterPipelineMode) PQenterPipelineMode;
  decltype(&::PQerrorMessage) PQerrorMessage;
  decltype(&::PQexec) PQexec;
  decltype(&::PQexecParams) PQexecParams;
  decltype(&::PQexitPipelineMode) PQexitPipelineMode;
  decltype(&::PQfinish) PQfinish;
  decltype(&::PQfreemem) PQfreemem;
  decltype(&::PQgetResult) PQgetResult;
  decltype(&::PQgetisnull) PQgetisnull;
  decltype(&::PQgetlength) PQgetlength;
  decltype(&::PQgetvalue) PQgetvalue;
  decltype(&::PQisthreadsafe) PQisthreadsafe;
  decltype(&::PQntuples) PQntuples;
  decltype(&::PQpipelineStatus) PQpipelineStatus;
  decltype(&::PQpipelineSync) PQpipelineSync;
  decltype(&::PQresultErrorField) PQresultErrorField;
  decltype(&::PQresultStatus) PQresultStatus;
  decltype(&::PQsendQueryParams) PQsendQueryParams;
  decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor;
  decltype(&::PQsetSingleRowMode) PQsetSingleRowMode;
  decltype(&::PQsocket) PQsocket;
  decltype(&::PQstatus) PQstatus;
  decltype(&::PQtransactionStatus) PQtransactionStatus;
};

// Loads libpq once (later calls give the first one's result); an error text
// when the library or one of its functions cannot be found. Safe from any thread.
[[nodiscard]] std::expected<void, std::string> loadLibPq();

// The loaded functions; only after loadLibPq() has succeeded.
[[nodiscard]] const LibPq& pq();

}  // namespace store
