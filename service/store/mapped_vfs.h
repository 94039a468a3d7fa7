#pragma once
// A read-only SQLite VFS over "unix" for files that nothing changes while they are open
// (immutable=1): the main database file is mapped whole when opened, and its pages come
// from the mapping, handed out without a copy (xFetch, once the connection's mmap_size is
// above 0) or copied out of it (xRead), not read by pread a page at a time. Debian's SQLite
// maps at most 2 GB of a file itself; this maps all of it. Everything else (the file's
// size, temporary files, locks) is unix's.
//
// It refuses a main database opened for writing, or without immutable=1 in its URI name
// (SQLITE_CANTOPEN): a mapping cannot follow a file that changes.

namespace yuesheng::service::sqlite {

/// The VFS's name, registered (not as the default) on the first call; thread-safe.
const char* mappedVfs();

} // namespace yuesheng::service::sqlite
