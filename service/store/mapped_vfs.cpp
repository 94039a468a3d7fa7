#include "store/mapped_vfs.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace yuesheng::service::sqlite {

namespace {

// Ours, followed in the same allocation by unix's file, to which all but the mapped main
// database's reads go.
struct MappedFile {
    sqlite3_file base;
    const char* data; // null: nothing mapped, all unix's
    sqlite3_int64 size;
    sqlite3_int64 sinceLet; // bytes handed out since the mapping's pages were let go
    sqlite3_int64 streamAt; // the furthest page of the reads that go forward
    sqlite3_int64 askedTo;  // what readAhead asked the kernel for, up to here
    sqlite3_int64 jumpedTo; // a read far past the stream, the stream there if the next is too
};

// Bytes a pass takes from the mapping before its pages are let go (the page cache keeps
// them): a pass over a file larger than the memory would else hold all it read mapped, and
// the kernel keeps mapped pages before others' cached ones.
constexpr sqlite3_int64 letGoBytes = 64 << 20;

// The mapping's pages unmapped, the mapping kept: a pointer handed out before reads the
// same bytes again, through a fault (the file does not change).
void taken(MappedFile* m, sqlite3_int64 bytes) {
    m->sinceLet += bytes;
    if (m->sinceLet < letGoBytes)
        return;
    m->sinceLet = 0;
    madvise(const_cast<char*>(m->data), static_cast<std::size_t>(m->size), MADV_DONTNEED);
}

// A connection's reads that go forward through the file (a table's pages in the order it
// was written, each row's overflow after it) read ahead by this far: the kernel's own
// readahead of a mapping's faults keeps little in flight, and each of a pass's readers
// waited on it page by page. Reads back (the b-tree's pages above) leave it as it is.
constexpr sqlite3_int64 aheadBytes = 32 << 20;
// Two reads one after the other further on than this begin the stream there (a reader's
// range); one alone is a page of the b-tree above, and the stream goes on where it was.
constexpr sqlite3_int64 streamJump = 4 << 20;

void readAhead(MappedFile* m, sqlite3_int64 offset) {
    if (offset < m->streamAt)
        return;
    if (offset > m->streamAt + streamJump) {
        const bool twice = offset >= m->jumpedTo && offset <= m->jumpedTo + streamJump;
        m->jumpedTo = offset;
        if (!twice)
            return;
        m->askedTo = offset;
    }
    m->streamAt = offset;
    if (m->askedTo - offset >= aheadBytes / 2)
        return;
    const sqlite3_int64 page = 4096;
    const sqlite3_int64 from = std::max(m->askedTo, offset) / page * page;
    const sqlite3_int64 to = std::min(m->size, offset + aheadBytes);
    if (to > from)
        madvise(const_cast<char*>(m->data + from), static_cast<std::size_t>(to - from),
                MADV_WILLNEED);
    m->askedTo = to;
}

sqlite3_vfs* unixVfs = nullptr;

MappedFile* mapped(sqlite3_file* f) {
    return reinterpret_cast<MappedFile*>(f);
}

sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<sqlite3_file*>(mapped(f) + 1);
}

int closeFile(sqlite3_file* f) {
    MappedFile* m = mapped(f);
    if (m->data)
        munmap(const_cast<char*>(m->data), static_cast<std::size_t>(m->size));
    m->data = nullptr;
    return real(f)->pMethods->xClose(real(f));
}

int readFile(sqlite3_file* f, void* to, int amount, sqlite3_int64 offset) {
    MappedFile* m = mapped(f);
    if (!m->data || offset + amount > m->size)
        return real(f)->pMethods->xRead(real(f), to, amount, offset);
    readAhead(m, offset);
    std::memcpy(to, m->data + offset, static_cast<std::size_t>(amount));
    taken(m, amount);
    return SQLITE_OK;
}

int writeFile(sqlite3_file* f, const void* from, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xWrite(real(f), from, amount, offset);
}

int truncateFile(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
}

int syncFile(sqlite3_file* f, int flags) {
    return real(f)->pMethods->xSync(real(f), flags);
}

int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}

int lockFile(sqlite3_file* f, int level) {
    return real(f)->pMethods->xLock(real(f), level);
}

int unlockFile(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
}

int checkReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}

int fileControl(sqlite3_file* f, int op, void* arg) {
    const MappedFile* m = mapped(f);
    if (m->data && op == SQLITE_FCNTL_MMAP_SIZE) {
        // The whole file is mapped already: unix is not to map a part of it again.
        *static_cast<sqlite3_int64*>(arg) = m->size;
        return SQLITE_OK;
    }
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int sectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}

int deviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

int shmMap(sqlite3_file* f, int region, int bytes, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, bytes, extend, out);
}

int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}

void shmBarrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}

int shmUnmap(sqlite3_file* f, int deleteFlag) {
    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}

// A page of the mapping, valid until the file is closed; none (the pager reads it) past it.
int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    MappedFile* m = mapped(f);
    if (!m->data) {
        *out = nullptr;
        const sqlite3_io_methods* r = real(f)->pMethods;
        return r->iVersion >= 3 ? r->xFetch(real(f), offset, amount, out) : SQLITE_OK;
    }
    const bool within = offset >= 0 && amount >= 0 && offset + amount <= m->size;
    *out = within ? const_cast<char*>(m->data + offset) : nullptr;
    if (within) {
        readAhead(m, offset);
        taken(m, amount);
    }
    return SQLITE_OK;
}

int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    if (mapped(f)->data)
        return SQLITE_OK; // the mapping stays until the file is closed
    const sqlite3_io_methods* r = real(f)->pMethods;
    return r->iVersion >= 3 ? r->xUnfetch(real(f), offset, page) : SQLITE_OK;
}

const sqlite3_io_methods methods = {
    3,
    closeFile,
    readFile,
    writeFile,
    truncateFile,
    syncFile,
    fileSize,
    lockFile,
    unlockFile,
    checkReservedLock,
    fileControl,
    sectorSize,
    deviceCharacteristics,
    shmMap,
    shmLock,
    shmBarrier,
    shmUnmap,
    fetch,
    unfetch,
};

// The whole of an immutable file, read-only; null where it cannot be mapped (unix then
// reads it as it would).
const char* mapWhole(const char* path, sqlite3_int64 size) {
    if (size <= 0)
        return nullptr;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void* at = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd); // the mapping holds the file
    if (at == MAP_FAILED)
        return nullptr;
    // Read ahead far, as read() does, and reclaimed as if not mapped.
    madvise(at, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
    return static_cast<const char*>(at);
}

int openFile(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    MappedFile* m = mapped(f);
    m->base.pMethods = nullptr;
    m->data = nullptr;
    m->size = 0;
    m->sinceLet = 0;
    m->streamAt = 0;
    m->askedTo = 0;
    m->jumpedTo = -1 - streamJump;
    const bool mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    if (mainDb &&
        ((flags & SQLITE_OPEN_READWRITE) || !name || !sqlite3_uri_boolean(name, "immutable", 0)))
        return SQLITE_CANTOPEN;
    const int rc = unixVfs->xOpen(unixVfs, name, real(f), flags, outFlags);
    if (rc != SQLITE_OK) {
        if (real(f)->pMethods)
            real(f)->pMethods->xClose(real(f));
        return rc;
    }
    m->base.pMethods = &methods;
    sqlite3_int64 size = 0;
    if (mainDb && real(f)->pMethods->xFileSize(real(f), &size) == SQLITE_OK) {
        m->data = mapWhole(name, size);
        m->size = m->data ? size : 0;
    }
    return SQLITE_OK;
}

} // namespace

const char* mappedVfs() {
    static sqlite3_vfs vfs;
    static std::once_flag registered;
    std::call_once(registered, [] {
        unixVfs = sqlite3_vfs_find("unix");
        vfs = *unixVfs;
        vfs.pNext = nullptr;
        vfs.szOsFile = static_cast<int>(sizeof(MappedFile)) + unixVfs->szOsFile;
        vfs.zName = "yuesheng-mapped";
        vfs.xOpen = openFile;
        sqlite3_vfs_register(&vfs, 0);
    });
    return vfs.zName;
}

} // namespace yuesheng::service::sqlite
