// libcurl, loaded the first time something calls it. Linked as a library, libcurl brings about
// thirty more (TLS, Kerberos, LDAP, IDN, HTTP/2, ...), and mapping and relocating them costs
// every start of every program about 4 ms, most of what a short command takes, whether it makes
// a request or not. The functions the HTTP clients call are defined here instead, each one
// finding libcurl's own on its first call and passing its arguments on unchanged.
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>

#include <curl/curl.h>

namespace {

// Every option and information value is a long, a pointer (data or function) or a curl_off_t,
// each passed as one integer word, so the value after the option is taken and passed on as one.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));

void* library() {
    static void* const handle = [] {
        void* loaded = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!loaded) std::fprintf(stderr, "vornhale: libcurl cannot be loaded: %s\n", ::dlerror());
        return loaded;
    }();
    return handle;
}

template <typename Function>
Function* find(const char* name) {
    void* const handle = library();
    return handle ? reinterpret_cast<Function*>(::dlsym(handle, name)) : nullptr;
}

// libcurl's own definition of `name`, found once; null when libcurl is missing.
#define VORNHALE_CURL_REAL(name) static auto* const real = find<decltype(name)>(#name)

// The one value after the stub's last named parameter, `last`. That parameter is an
// enumeration, which clang reads as undefined for va_start because an enumeration argument is
// promoted; va_start needs only where the named parameters end, which is the same for an
// enumeration of int's size as for an int.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif
#define VORNHALE_CURL_VALUE(last)                                                                                      \
    va_list values;                                                                                                    \
    va_start(values, last);                                                                                            \
    void* const value = va_arg(values, void*);                                                                         \
    va_end(values)

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    VORNHALE_CURL_REAL(curl_global_init);
    return real ? real(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    VORNHALE_CURL_REAL(curl_easy_strerror);
    return real ? real(code) : "libcurl cannot be loaded";
}

CURL* curl_easy_init() {
    VORNHALE_CURL_REAL(curl_easy_init);
    return real ? real() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    VORNHALE_CURL_REAL(curl_easy_setopt);
    VORNHALE_CURL_VALUE(option);
    return real ? real(handle, option, value) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    VORNHALE_CURL_REAL(curl_easy_getinfo);
    VORNHALE_CURL_VALUE(info);
    return real ? real(handle, info, value) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_perform(CURL* handle) {
    VORNHALE_CURL_REAL(curl_easy_perform);
    return real ? real(handle) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* handle) {
    VORNHALE_CURL_REAL(curl_easy_reset);
    if (real) real(handle);
}

void curl_easy_cleanup(CURL* handle) {
    VORNHALE_CURL_REAL(curl_easy_cleanup);
    if (real) real(handle);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    VORNHALE_CURL_REAL(curl_slist_append);
    return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    VORNHALE_CURL_REAL(curl_slist_free_all);
    if (real) real(list);
}

void curl_free(void* text) {
    VORNHALE_CURL_REAL(curl_free);
    if (real) real(text);
}

CURLSH* curl_share_init() {
    VORNHALE_CURL_REAL(curl_share_init);
    return real ? real() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    VORNHALE_CURL_REAL(curl_share_setopt);
    VORNHALE_CURL_VALUE(option);
    return real ? real(share, option, value) : CURLSHE_NOT_BUILT_IN;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    VORNHALE_CURL_REAL(curl_share_cleanup);
    return real ? real(share) : CURLSHE_INVALID;
}

CURLM* curl_multi_init() {
    VORNHALE_CURL_REAL(curl_multi_init);
    return real ? real() : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    VORNHALE_CURL_REAL(curl_multi_setopt);
    VORNHALE_CURL_VALUE(option);
    return real ? real(multi, option, value) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    VORNHALE_CURL_REAL(curl_multi_add_handle);
    return real ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    VORNHALE_CURL_REAL(curl_multi_remove_handle);
    return real ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    VORNHALE_CURL_REAL(curl_multi_perform);
    return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout, int* ready) {
    VORNHALE_CURL_REAL(curl_multi_poll);
    return real ? real(multi, extra, count, timeout, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    VORNHALE_CURL_REAL(curl_multi_wakeup);
    return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    VORNHALE_CURL_REAL(curl_multi_info_read);
    return real ? real(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    VORNHALE_CURL_REAL(curl_multi_cleanup);
    return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLU* curl_url() {
    VORNHALE_CURL_REAL(curl_url);
    return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    VORNHALE_CURL_REAL(curl_url_cleanup);
    if (real) real(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    VORNHALE_CURL_REAL(curl_url_set);
    return real ? real(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
    VORNHALE_CURL_REAL(curl_url_get);
    return real ? real(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

} // extern "C"
