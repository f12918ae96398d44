// An LD_PRELOAD library for tests: curl_easy_setopt refuses the option whose number
// is in UPDATE_REFUSED_CURL_OPTION with CURLE_UNKNOWN_OPTION, as a libcurl too old
// to know it does; every other option is passed on to libcurl. Built only for the
// tests; never part of the product.

#define _GNU_SOURCE
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdlib.h>

typedef CURLcode (*SetOption)(CURL*, CURLoption, ...);

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static SetOption real;
  if (real == NULL) real = (SetOption)dlsym(RTLD_NEXT, "curl_easy_setopt");
  const char* refused = getenv("UPDATE_REFUSED_CURL_OPTION");
  if (refused != NULL && atol(refused) == (long)option) return CURLE_UNKNOWN_OPTION;
  if (real == NULL) return CURLE_FAILED_INIT;

  // The value's type follows from the option's number range.
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    curl_off_t value = va_arg(args, curl_off_t);
    result = real(handle, option, value);
  } else if (option >= CURLOPTTYPE_OBJECTPOINT) {
    void* value = va_arg(args, void*);
    result = real(handle, option, value);
  } else {
    long value = va_arg(args, long);
    result = real(handle, option, value);
  }
  va_end(args);
  return result;
}
