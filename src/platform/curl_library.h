#pragma once
// libcurl, loaded when the first download starts rather than with the program: its TLS
// and protocol libraries cost a start-up about 12 ms before main() is even reached.

#include <curl/curl.h>

namespace yuesheng {

/// The libcurl functions the download worker calls.
struct CurlLibrary {
    decltype(&curl_easy_init) easyInit;
    decltype(&curl_easy_setopt) easySetopt;
    decltype(&curl_easy_getinfo) easyGetinfo;
    decltype(&curl_easy_cleanup) easyCleanup;
    decltype(&curl_multi_init) multiInit;
    decltype(&curl_multi_add_handle) multiAddHandle;
    decltype(&curl_multi_remove_handle) multiRemoveHandle;
    decltype(&curl_multi_perform) multiPerform;
    decltype(&curl_multi_poll) multiPoll;
    decltype(&curl_multi_info_read) multiInfoRead;
    decltype(&curl_multi_cleanup) multiCleanup;
    decltype(&curl_url) url;
    decltype(&curl_url_set) urlSet;
    decltype(&curl_url_cleanup) urlCleanup;
};

/// libcurl, loaded and initialised (curl_global_init) at the first call, from any thread;
/// nullptr when it cannot be loaded (the reason is written to stderr once).
const CurlLibrary* curlLibrary();

/// curl_global_cleanup, when the library was loaded. Only once no transfer runs and no
/// other thread can start one: at the end of main().
void releaseCurlLibrary();

} // namespace yuesheng
