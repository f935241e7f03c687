// libcurl is loaded on its first call, not with the program: it brings a dozen libraries of its own (GnuTLS, LDAP,
// SASL, SSH, RTMP, p11-kit and the Nettle stack), some 16,000 relocations and their constructors, which every start
// paid before the first window although no request goes out before set-up is done. (A build with a crash-report
// service calls curl_global_init while the crash client is set up, and loads it then.) These are the entry points the
// program calls, each one forwarding to the library; nothing links against libcurl.
//
// The library stays loaded once loaded. When it cannot be loaded every call fails as libcurl's own calls fail (no
// handle, CURLE_FAILED_INIT), so a request reports an error and the program runs on.
#define CURL_DISABLE_TYPECHECK 1
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include <curl/curl.h>

namespace {

struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  curl_mime* (*mime_init)(CURL*) = nullptr;
  void (*mime_free)(curl_mime*) = nullptr;
  curl_mimepart* (*mime_addpart)(curl_mime*) = nullptr;
  CURLcode (*mime_name)(curl_mimepart*, const char*) = nullptr;
  CURLcode (*mime_filename)(curl_mimepart*, const char*) = nullptr;
  CURLcode (*mime_type)(curl_mimepart*, const char*) = nullptr;
  CURLcode (*mime_data_cb)(curl_mimepart*, curl_off_t, curl_read_callback, curl_seek_callback, curl_free_callback,
                           void*) = nullptr;
  bool loaded = false;
};

template <class F>
bool resolve(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    Curl r;
    r.loaded = resolve(lib, "curl_global_init", r.global_init) && resolve(lib, "curl_easy_init", r.easy_init) &&
               resolve(lib, "curl_easy_setopt", r.easy_setopt) && resolve(lib, "curl_easy_perform", r.easy_perform) &&
               resolve(lib, "curl_easy_getinfo", r.easy_getinfo) && resolve(lib, "curl_easy_cleanup", r.easy_cleanup) &&
               resolve(lib, "curl_easy_strerror", r.easy_strerror) &&
               resolve(lib, "curl_slist_append", r.slist_append) &&
               resolve(lib, "curl_slist_free_all", r.slist_free_all) && resolve(lib, "curl_mime_init", r.mime_init) &&
               resolve(lib, "curl_mime_free", r.mime_free) && resolve(lib, "curl_mime_addpart", r.mime_addpart) &&
               resolve(lib, "curl_mime_name", r.mime_name) && resolve(lib, "curl_mime_filename", r.mime_filename) &&
               resolve(lib, "curl_mime_type", r.mime_type) && resolve(lib, "curl_mime_data_cb", r.mime_data_cb);
    if (r.loaded) c = r;  // the handle is never closed: handles and lists of the library outlive any one call
  });
  return c;
}

}  // namespace

// The option and the information are libcurl's enums, and its header declares them as the last named parameters.
// They are passed as the int they promote to, so va_start finds what follows them; clang warns of it all the same.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  return curl().loaded ? curl().easy_init() : nullptr;
}

// The one value after the option is a long, a pointer, a function or a curl_off_t, by the option's range, as libcurl
// reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = curl().easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = curl().easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    result = curl().easy_setopt(handle, option, va_arg(ap, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = curl().easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    result = curl().easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  return curl().loaded ? curl().easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every kind of information is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode result = curl().easy_getinfo(handle, info, va_arg(ap, void*));
  va_end(ap);
  return result;
}

void curl_easy_cleanup(CURL* handle) {
  if (curl().loaded) curl().easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().loaded ? curl().easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().loaded ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().loaded) curl().slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* handle) {
  return curl().loaded ? curl().mime_init(handle) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
  if (curl().loaded) curl().mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
  return curl().loaded ? curl().mime_addpart(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  return curl().loaded ? curl().mime_name(part, name) : CURLE_BAD_FUNCTION_ARGUMENT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
  return curl().loaded ? curl().mime_filename(part, name) : CURLE_BAD_FUNCTION_ARGUMENT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
  return curl().loaded ? curl().mime_type(part, type) : CURLE_BAD_FUNCTION_ARGUMENT;
}

CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
                           curl_free_callback free_fn, void* arg) {
  return curl().loaded ? curl().mime_data_cb(part, size, read, seek, free_fn, arg) : CURLE_BAD_FUNCTION_ARGUMENT;
}

}  // extern "C"
