/*
 * Resolves the client library's functions at run time with dlopen and dlsym into one table of
 * pointers shared by the process. The loader runs under a once flag and records its outcome beside
 * the table. Callers therefore check that outcome first, then call through the table without a
 * lock.
 */
#include "store/libpq.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

namespace store {
namespace {

// The library's run-time name (its soname), as the linker would have recorded it.
constexpr const char* kLibraryName = "libpq.so.5";

LibPq api{};
// Starts out holding success; loadOnce assigns it only on failure.
std::expected<void, std::string> loaded;

void loadOnce() {
  // RTLD_NOW makes an unresolvable symbol fail here instead of at some later call.
  void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    loaded = std::unexpected(why != nullptr ? std::string(why) : std::string(kLibraryName) + ": cannot be loaded");
    return;
  }
  std::string missing;
  auto load = [&](auto& function, const char* name) {
    // `function` is a reference to a table member, so the reference is stripped to get the pointer
    // type to cast to.
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
    // Only the first gap is reported: without PQexec and PQsocket the text is "libpq.so.5: no
    // PQexec".
    if (function == nullptr && missing.empty()) missing = std::string(kLibraryName) + ": no " + name;
  };
  // A member added to LibPq needs its own line here, or it stays null.
  load(api.PQclear, "PQclear");
  load(api.PQconnectdbParams, "PQconnectdbParams");
  load(api.PQconninfoFree, "PQconninfoFree");
  load(api.PQconninfoParse, "PQconninfoParse");
  load(api.PQconsumeInput, "PQconsumeInput");
  load(api.PQenterPipelineMode, "PQenterPipelineMode");
  load(api.PQerrorMessage, "PQerrorMessage");
  load(api.PQexec, "PQexec");
  load(api.PQexecParams, "PQexecParams");
  load(api.PQexitPipelineMode, "PQexitPipelineMode");
  load(api.PQfinish, "PQfinish");
  load(api.PQfreemem, "PQfreemem");
  load(api.PQgetResult, "PQgetResult");
  load(api.PQgetisnull, "PQgetisnull");
  load(api.PQgetlength, "PQgetlength");
  load(api.PQgetvalue, "PQgetvalue");
  load(api.PQisthreadsafe, "PQisthreadsafe");
  load(api.PQntuples, "PQntuples");
  load(api.PQpipelineStatus, "PQpipelineStatus");
  load(api.PQpipelineSync, "PQpipelineSync");
  load(api.PQresultErrorField, "PQresultErrorField");
  load(api.PQresultStatus, "PQresultStatus");
  load(api.PQsendQueryParams, "PQsendQueryParams");
  load(api.PQsetNoticeProcessor, "PQsetNoticeProcessor");
  load(api.PQsetSingleRowMode, "PQsetSingleRowMode");
  load(api.PQsocket, "PQsocket");
  load(api.PQstatus, "PQstatus");
  load(api.PQtransactionStatus, "PQtransactionStatus");
  // Kept loaded for the life of the process, as a linked library would be.
  if (!missing.empty()) loaded = std::unexpected(missing);
}

}  // namespace

std::expected<void, std::string> loadLibPq() {
  static std::once_flag once;
  std::call_once(once, loadOnce);
  return loaded;
}

const LibPq& pq() { return api; }

}  // namespace store
