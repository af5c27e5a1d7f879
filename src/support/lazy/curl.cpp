// libcurl, loaded on the first download (see support/lazy_library.h). Only the
// functions our code calls; each has the header's own declaration, so a
// signature that drifts from it does not compile.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "support/lazy_library.h"

namespace {

bc::LazyLibrary& curl_library = *new bc::LazyLibrary("libcurl.so.4", "for downloads");

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    BC_LAZY_REAL(curl_library, curl_global_init);
    return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    BC_LAZY_REAL(curl_library, curl_easy_init);
    return real ? real() : nullptr;
}

// The third argument's type follows from the option's number range.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
    BC_LAZY_REAL(curl_library, curl_easy_setopt);
    if (!real) return CURLE_FAILED_INIT;
    using Callback = void (*)(void);
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = real(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = real(handle, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = real(handle, option, va_arg(args, Callback));
    else if (option < CURLOPTTYPE_BLOB)
        result = real(handle, option, va_arg(args, curl_off_t));
    else
        result = real(handle, option, va_arg(args, struct curl_blob*));
    va_end(args);
    return result;
}

// Every kind of information is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
    BC_LAZY_REAL(curl_library, curl_easy_getinfo);
    if (!real) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return real(handle, info, out);
}

CURLcode curl_easy_perform(CURL* handle) {
    BC_LAZY_REAL(curl_library, curl_easy_perform);
    return real ? real(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
    BC_LAZY_REAL(curl_library, curl_easy_cleanup);
    if (real) real(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    BC_LAZY_REAL(curl_library, curl_easy_strerror);
    return real ? real(code) : "The download library could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    BC_LAZY_REAL(curl_library, curl_slist_append);
    return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    BC_LAZY_REAL(curl_library, curl_slist_free_all);
    if (real) real(list);
}

}  // extern "C"
