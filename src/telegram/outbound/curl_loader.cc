// libcurl, loaded on first use.
//
// libcurl pulls in some thirty shared libraries (TLS, Kerberos, LDAP, SSH,
// ...) that cost about 6 MiB of resident memory as soon as they are mapped.
// A plugin without a bot token never talks HTTP, so the binary does not link
// libcurl: it defines the few curl functions the HTTP client calls, and each
// of them loads the library with dlopen the first time, resolves the real
// functions and runs curl_global_init once. When the library cannot be
// loaded, the constructors return null, the setters fail and the destructors
// do nothing, so every request fails cleanly.
#define CURL_DISABLE_TYPECHECK 1  // the typecheck macros would rename our definitions
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

// The real functions, all resolved or none.
struct Curl {
  // Each pointer takes its type from the declaration in curl.h, so the table follows the header's
  // signatures. A further curl function needs a field here, a resolve in load and a definition
  // below.
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_set) url_set;
  decltype(&curl_free) free;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_socket_action) multi_socket_action;
  decltype(&curl_multi_assign) multi_assign;
  decltype(&curl_mime_init) mime_init;
  decltype(&curl_mime_free) mime_free;
  decltype(&curl_mime_addpart) mime_addpart;
  decltype(&curl_mime_name) mime_name;
  decltype(&curl_mime_filename) mime_filename;
  decltype(&curl_mime_type) mime_type;
  decltype(&curl_mime_data) mime_data;
  // Outcome of the single global_init that load runs; curl_global_init reports it to callers.
  CURLcode initResult;
};

// F is deduced from the field, so the address from dlsym is cast to exactly that function's type.
// False means the library lacks the name.
template <typename F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// Fills the table, or returns null when the library or one of the names is missing. A failed
// global init still returns the table, with the failure kept in initResult.
Curl* load() {
  // RTLD_NOW binds the library's own references here, so an unresolved one gives null now and not
  // a crash in a later call. RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded
  // later.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  // Static, because the returned pointer must outlive this call.
  static Curl c;
  // dlsym searches the given library and its dependencies, so it finds the real functions and not
  // the wrappers of the same names below. The chain stops at the first missing name and leaves the
  // later fields null, so the table must not be used unless ok is true.
  bool ok = resolve(lib, "curl_global_init", c.global_init) && resolve(lib, "curl_easy_init", c.easy_init) &&
            resolve(lib, "curl_easy_setopt", c.easy_setopt) && resolve(lib, "curl_easy_getinfo", c.easy_getinfo) &&
            resolve(lib, "curl_easy_cleanup", c.easy_cleanup) && resolve(lib, "curl_easy_reset", c.easy_reset) &&
            resolve(lib, "curl_easy_strerror", c.easy_strerror) &&
            resolve(lib, "curl_slist_append", c.slist_append) &&
            resolve(lib, "curl_slist_free_all", c.slist_free_all) && resolve(lib, "curl_url", c.url) &&
            resolve(lib, "curl_url_cleanup", c.url_cleanup) && resolve(lib, "curl_url_get", c.url_get) &&
            resolve(lib, "curl_url_set", c.url_set) && resolve(lib, "curl_free", c.free) &&
            resolve(lib, "curl_multi_init", c.multi_init) &&
            resolve(lib, "curl_multi_add_handle", c.multi_add_handle) &&
            resolve(lib, "curl_multi_remove_handle", c.multi_remove_handle) &&
            resolve(lib, "curl_multi_perform", c.multi_perform) && resolve(lib, "curl_multi_poll", c.multi_poll) &&
            resolve(lib, "curl_multi_wakeup", c.multi_wakeup) &&
            resolve(lib, "curl_multi_info_read", c.multi_info_read) &&
            resolve(lib, "curl_multi_cleanup", c.multi_cleanup) &&
            resolve(lib, "curl_multi_strerror", c.multi_strerror) &&
            resolve(lib, "curl_multi_setopt", c.multi_setopt) &&
            resolve(lib, "curl_multi_socket_action", c.multi_socket_action) &&
            resolve(lib, "curl_multi_assign", c.multi_assign) && resolve(lib, "curl_mime_init", c.mime_init) &&
            resolve(lib, "curl_mime_free", c.mime_free) && resolve(lib, "curl_mime_addpart", c.mime_addpart) &&
            resolve(lib, "curl_mime_name", c.mime_name) && resolve(lib, "curl_mime_filename", c.mime_filename) &&
            resolve(lib, "curl_mime_type", c.mime_type) && resolve(lib, "curl_mime_data", c.mime_data);
  // Only the failed case closes the library. After success it stays open, since the table points
  // into it for the rest of the process.
  if (!ok) {
    dlclose(lib);
    return nullptr;
  }
  // Called through the table: the wrapper below would re-enter the static initialisation in
  // curl(), which is still running at this point.
  c.initResult = c.global_init(CURL_GLOBAL_DEFAULT);
  return &c;
}

// The loaded library, or null when it is missing or incomplete.
Curl* curl() {
  // A null is remembered too: after a failed load, dlopen is not tried again until the process
  // restarts.
  static Curl* const c = load();  // thread-safe once
  return c;
}

}  // namespace

extern "C" {

// The flags are ignored, since load has already initialised with CURL_GLOBAL_DEFAULT. Repeated
// calls return the same stored result.
CURLcode curl_global_init(long) {
  Curl* c = curl();
  return c ? c->initResult : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  Curl* c = curl();
  return c ? c->easy_init() : nullptr;
}

// Every option takes one argument whose type the option's number range
// names: long, object or function pointer, curl_off_t or blob pointer.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  Curl* c = curl();
  if (!c || !h) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = CURLE_BAD_FUNCTION_ARGUMENT;
  // Rounds down to the start of the range: CURLOPT_URL is 10002 and gives 10000, an object
  // pointer; CURLOPT_WRITEFUNCTION is 20011 and gives 20000, a function pointer. An option outside
  // the listed ranges keeps CURLE_BAD_FUNCTION_ARGUMENT.
  switch (option / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
      // The caller must pass a real long (1L, not 1), because va_arg reads exactly the type named
      // here.
      rc = c->easy_setopt(h, option, va_arg(ap, long));
      break;
    case CURLOPTTYPE_OBJECTPOINT:
    case CURLOPTTYPE_BLOB:
      rc = c->easy_setopt(h, option, va_arg(ap, void*));
      break;
    case CURLOPTTYPE_FUNCTIONPOINT:
      // The generic function type is only a carrier; libcurl converts the pointer back to the
      // option's own signature before calling it.
      rc = c->easy_setopt(h, option, va_arg(ap, void (*)()));
      break;
    case CURLOPTTYPE_OFF_T:
      rc = c->easy_setopt(h, option, va_arg(ap, curl_off_t));
      break;
  }
  va_end(ap);
  return rc;
}

// Every info item takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  Curl* c = curl();
  if (!c || !h) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // One void* serves for long*, char** and the rest, because libcurl picks the pointed-to type
  // from info.
  CURLcode rc = c->easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void curl_easy_cleanup(CURL* h) {
  if (Curl* c = curl(); c && h) c->easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  if (Curl* c = curl(); c && h) c->easy_reset(h);
}

const char* curl_easy_strerror(CURLcode code) {
  Curl* c = curl();
  return c ? c->easy_strerror(code) : "libcurl could not be loaded";
}

// Null means failure and leaves the passed list as it was, so a caller must keep the old pointer
// until the result is checked.
curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  Curl* c = curl();
  return c ? c->slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Curl* c = curl(); c && list) c->slist_free_all(list);
}

CURLU* curl_url() {
  Curl* c = curl();
  return c ? c->url() : nullptr;
}

void curl_url_cleanup(CURLU* h) {
  if (Curl* c = curl(); c && h) c->url_cleanup(h);
}

// When the handle is refused, part is not written, so check the code before reading or freeing it.
CURLUcode curl_url_get(CURLU* h, CURLUPart what, char** part, unsigned int flags) {
  Curl* c = curl();
  return c && h ? c->url_get(h, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* h, CURLUPart what, const char* part, unsigned int flags) {
  Curl* c = curl();
  return c && h ? c->url_set(h, what, part, flags) : CURLUE_BAD_HANDLE;
}

// Strings from curl_url_get must be released here, by the library's own allocator.
void curl_free(void* p) {
  if (Curl* c = curl(); c && p) c->free(p);
}

CURLM* curl_multi_init() {
  Curl* c = curl();
  return c ? c->multi_init() : nullptr;
}

// Only the multi handle is checked here; a null easy handle is left for libcurl to refuse.
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  Curl* c = curl();
  return c && m ? c->multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  Curl* c = curl();
  return c && m ? c->multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

// On CURLM_BAD_HANDLE, running keeps its old value.
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  Curl* c = curl();
  return c && m ? c->multi_perform(m, running) : CURLM_BAD_HANDLE;
}

// Without a library or handle this returns at once and does not wait timeoutMs, so a loop that
// ignores the code would spin.
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeoutMs, int* ret) {
  Curl* c = curl();
  return c && m ? c->multi_poll(m, extra, n, timeoutMs, ret) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  Curl* c = curl();
  return c && m ? c->multi_wakeup(m) : CURLM_BAD_HANDLE;
}

// Null means an empty queue as well as a missing library; in the latter case queued is not
// written.
CURLMsg* curl_multi_info_read(CURLM* m, int* queued) {
  Curl* c = curl();
  return c && m ? c->multi_info_read(m, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  Curl* c = curl();
  return c && m ? c->multi_cleanup(m) : CURLM_BAD_HANDLE;
}

// As curl_easy_setopt: the option's number range names the argument's type.
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  Curl* c = curl();
  if (!c || !m) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = CURLM_UNKNOWN_OPTION;
  // The ranges are those of the easy options: CURLMOPT_SOCKETFUNCTION is 20001 and gives 20000. A
  // number outside them keeps CURLM_UNKNOWN_OPTION.
  switch (option / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
      rc = c->multi_setopt(m, option, va_arg(ap, long));
      break;
    case CURLOPTTYPE_OBJECTPOINT:
      rc = c->multi_setopt(m, option, va_arg(ap, void*));
      break;
    case CURLOPTTYPE_FUNCTIONPOINT:
      rc = c->multi_setopt(m, option, va_arg(ap, void (*)()));
      break;
    case CURLOPTTYPE_OFF_T:
      rc = c->multi_setopt(m, option, va_arg(ap, curl_off_t));
      break;
  }
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_socket_action(CURLM* m, curl_socket_t s, int events, int* running) {
  Curl* c = curl();
  return c && m ? c->multi_socket_action(m, s, events, running) : CURLM_BAD_HANDLE;
}

// libcurl only stores p and hands it to the socket callback; the caller keeps ownership.
CURLMcode curl_multi_assign(CURLM* m, curl_socket_t s, void* p) {
  Curl* c = curl();
  return c && m ? c->multi_assign(m, s, p) : CURLM_BAD_HANDLE;
}

const char* curl_multi_strerror(CURLMcode code) {
  Curl* c = curl();
  return c ? c->multi_strerror(code) : "libcurl could not be loaded";
}

// A null from here can be passed down the chain: addpart then returns null too, and the part
// setters answer CURLE_BAD_FUNCTION_ARGUMENT.
curl_mime* curl_mime_init(CURL* h) {
  Curl* c = curl();
  return c && h ? c->mime_init(h) : nullptr;
}

void curl_mime_free(curl_mime* m) {
  if (Curl* c = curl(); c && m) c->mime_free(m);
}

curl_mimepart* curl_mime_addpart(curl_mime* m) {
  Curl* c = curl();
  return c && m ? c->mime_addpart(m) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* p, const char* name) {
  Curl* c = curl();
  return c && p ? c->mime_name(p, name) : CURLE_BAD_FUNCTION_ARGUMENT;
}

CURLcode curl_mime_filename(curl_mimepart* p, const char* name) {
  Curl* c = curl();
  return c && p ? c->mime_filename(p, name) : CURLE_BAD_FUNCTION_ARGUMENT;
}

CURLcode curl_mime_type(curl_mimepart* p, const char* type) {
  Curl* c = curl();
  return c && p ? c->mime_type(p, type) : CURLE_BAD_FUNCTION_ARGUMENT;
}

// libcurl copies the bytes, so the buffer may be released after the call. With an explicit size,
// data containing zero bytes is taken whole.
CURLcode curl_mime_data(curl_mimepart* p, const char* data, size_t size) {
  Curl* c = curl();
  return c && p ? c->mime_data(p, data, size) : CURLE_BAD_FUNCTION_ARGUMENT;
}

}  // extern "C"
