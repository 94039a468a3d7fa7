// AddressSanitizer defaults of the processes that host Qt WebEngine (the program and
// the Qt tests), linked into them by the sanitizer build only. Options given in
// ASAN_OPTIONS still win.
//
// new_delete_type_mismatch=0: Chromium inside libQt6WebEngineCore deletes objects
//   through a base class of another size (seen when a page's WebContents goes away);
//   ASan has no per-frame suppression for this check.
// malloc_context_size=2: an allocation keeps only the allocator and its direct caller,
//   so that a leak suppression of a library (lsan.supp) matches only what that library
//   allocated itself, never memory allocated by the project's code called from it.
//   Rerun with a larger value to see the full stacks of a report.

extern "C" const char* __asan_default_options();

extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0:malloc_context_size=2";
}
