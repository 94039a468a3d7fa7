/*
 * Opens libcurl at run time and hands out a table of its functions. The first curlLibrary() call
 * runs load() under a once flag, and load() publishes the table through loaded only after every
 * symbol has resolved and global initialisation has succeeded. A failed attempt is final: later
 * calls return nullptr without trying again.
 */
#include "platform/curl_library.h"

#include <cstdio>
#include <dlfcn.h>
#include <mutex>

namespace yuesheng {

namespace {

// The name the runtime package installs (the same soname the headers' library has).
constexpr char soname[] = "libcurl.so.4";

std::once_flag loadOnce;
const CurlLibrary* loaded = nullptr;
decltype(&curl_global_cleanup) globalCleanup = nullptr;

// dlsym returns an untyped address; F is deduced from the destination, so each table field
// supplies its own signature.
template <typename F> bool resolve(void* handle, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    return f != nullptr;
}

void load() {
    // Never closed: the functions stay valid for the life of the process.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "yuesheng: cannot load %s: %s\n", soname, dlerror());
        return;
    }
    // Static because loaded keeps pointing at it after load() returns.
    static CurlLibrary lib;
    decltype(&curl_global_init) globalInit = nullptr;
    // The chain stops at the first missing name and leaves the later fields null, so a partly
    // filled table must not be published.
    const bool all =
        resolve(handle, "curl_global_init", globalInit) &&
        resolve(handle, "curl_global_cleanup", globalCleanup) &&
        resolve(handle, "curl_easy_init", lib.easyInit) &&
        resolve(handle, "curl_easy_setopt", lib.easySetopt) &&
        resolve(handle, "curl_easy_getinfo", lib.easyGetinfo) &&
        resolve(handle, "curl_easy_cleanup", lib.easyCleanup) &&
        resolve(handle, "curl_multi_init", lib.multiInit) &&
        resolve(handle, "curl_multi_add_handle", lib.multiAddHandle) &&
        resolve(handle, "curl_multi_remove_handle", lib.multiRemoveHandle) &&
        resolve(handle, "curl_multi_perform", lib.multiPerform) &&
        resolve(handle, "curl_multi_poll", lib.multiPoll) &&
        resolve(handle, "curl_multi_info_read", lib.multiInfoRead) &&
        resolve(handle, "curl_multi_cleanup", lib.multiCleanup) &&
        resolve(handle, "curl_url", lib.url) && resolve(handle, "curl_url_set", lib.urlSet) &&
        resolve(handle, "curl_url_cleanup", lib.urlCleanup);
    if (!all) {
        std::fprintf(stderr, "yuesheng: %s lacks a function the downloads need\n", soname);
        globalCleanup = nullptr;
        return;
    }
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "yuesheng: %s could not be initialised\n", soname);
        globalCleanup = nullptr;
        return;
    }
    loaded = &lib;
}

} // namespace

const CurlLibrary* curlLibrary() {
    std::call_once(loadOnce, load);
    return loaded;
}

// The once flag stays used, so after this curlLibrary() returns nullptr rather than loading again.
void releaseCurlLibrary() {
    if (loaded && globalCleanup)
        globalCleanup();
    loaded = nullptr;
}

} // namespace yuesheng
