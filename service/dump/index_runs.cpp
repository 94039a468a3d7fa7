/*
 * Holds the run files' names, packed keys, and buffered writing and reading. A FileWriter gathers
 * bytes and gives a new file its final name only on commit, so wholeRuns can tell finished files
 * by their names and delete the leftovers. A RunCursor walks a run in the order it was written,
 * standing on a key whose ids are still unread in its FileReader.
 */
#include "dump/index_runs.h"

#include "dump/lyrics_forms.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace yuesheng::service::index_runs {

namespace fs = std::filesystem;

namespace {

// Three characters of at most four UTF-8 bytes each.
constexpr std::size_t keyBytes = 12;
constexpr std::size_t writeBuffer = 1 << 20;

// Takes its reason from errno, so it has to be called before anything else can change that.
[[noreturn]] void fail(const std::string& what, const fs::path& file) {
    throw std::runtime_error(what + " " + file.string() + ": " + std::strerror(errno));
}

} // namespace

// Padded to eight digits so that names sort as their numbers do: run 3 ending at id 131072 is
// "00000003-131072".
std::string runName(std::size_t number, std::int64_t lastId) {
    char name[48];
    std::snprintf(name, sizeof name, "%08zu-%lld", number, static_cast<long long>(lastId));
    return name;
}

// The map orders the runs by name, hence by number. A run counts only with both of its files; a
// lone one is deleted along with the temporaries, so this must not be called while a FileWriter is
// making a file in the folder.
std::vector<Run> wholeRuns(const fs::path& folder) {
    std::map<std::string, Run> runs;
    std::vector<fs::path> strays;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const fs::path p = e.path();
        if (p.extension() == ".run") {
            Run& r = runs[p.stem().string()];
            r.grams = p;
            r.lastId = std::stoll(p.stem().string().substr(p.stem().string().find('-') + 1));
        } else if (p.extension() == ".exact") {
            runs[p.stem().string()].exact = p;
        } else if (p.extension() == ".tmp") {
            strays.push_back(p);
        }
    }
    std::vector<Run> whole;
    for (auto& [name, run] : runs) {
        if (run.grams.empty() || run.exact.empty()) {
            strays.push_back(run.grams.empty() ? run.exact : run.grams);
            continue;
        }
        whole.push_back(run);
    }
    for (const fs::path& p : strays)
        fs::remove(p);
    return whole;
}

GramKey packKey(std::string_view key) {
    if (key.size() > keyBytes)
        throw std::logic_error("a gram of more than three characters");
    // Bytes high first, then the length in the lowest byte: a key that is a prefix of
    // another, padded with zeros, orders before it.
    unsigned char b[16] = {};
    std::memcpy(b, key.data(), key.size());
    b[15] = static_cast<unsigned char>(key.size());
    GramKey k;
    // "ab" gives hi 0x6162000000000000 and lo 2.
    for (int i = 0; i < 8; ++i) {
        k.hi = k.hi << 8 | b[i];
        k.lo = k.lo << 8 | b[8 + i];
    }
    return k;
}

std::string unpackKey(const GramKey& k) {
    const std::size_t n = k.lo & 0xff;
    std::string key(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        key[i] = static_cast<char>(i < 8 ? k.hi >> (56 - 8 * i) : k.lo >> (56 - 8 * (i - 8)));
    return key;
}

// Appending writes to the named file itself, with no temporary, and m_size starts from the length
// already there.
FileWriter::FileWriter(fs::path final, bool append)
    : m_final(std::move(final)),
      m_temporary(append ? m_final : fs::path(m_final.string() + ".tmp")) {
    m_file = std::fopen(m_temporary.c_str(), append ? "ab" : "wb");
    if (!m_file)
        fail("cannot write", m_temporary);
    if (append) {
        std::error_code ec;
        m_size = fs::file_size(m_final, ec);
    }
    m_buffer.reserve(writeBuffer);
}

// Without a commit a new file disappears. An appended one stays, with what was flushed to it but
// without what is still in m_buffer.
FileWriter::~FileWriter() {
    if (!m_file)
        return;
    std::fclose(m_file);
    if (m_temporary != m_final) {
        std::error_code ec;
        fs::remove(m_temporary, ec);
    }
}

void FileWriter::varint(std::uint64_t v) {
    appendVarint(m_buffer, v);
    if (m_buffer.size() >= writeBuffer)
        flush();
}

void FileWriter::bytes(std::string_view b) {
    m_buffer += b;
    if (m_buffer.size() >= writeBuffer)
        flush();
}

void FileWriter::flush() {
    m_size += m_buffer.size();
    if (!m_buffer.empty() &&
        std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_file) != m_buffer.size())
        fail("cannot write", m_temporary);
    m_buffer.clear();
}

void FileWriter::commit() {
    flush();
    // The data must be on disk before the rename below, or a crash could leave the final name on
    // an incomplete file.
    if (std::fflush(m_file) != 0 || ::fdatasync(fileno(m_file)) != 0)
        fail("cannot write", m_temporary);
    // An appending writer stays open and can commit again; a new file's writer is finished after
    // its commit.
    if (m_temporary == m_final)
        return;
    std::fclose(m_file);
    m_file = nullptr;
    fs::rename(m_temporary, m_final);
}

FileReader::FileReader(const fs::path& file, std::size_t bufferBytes)
    : m_path(file), m_file(std::fopen(file.c_str(), "rb")), m_buffer(bufferBytes) {
    if (!m_file)
        fail("cannot read", file);
}

FileReader::~FileReader() {
    if (m_file)
        std::fclose(m_file);
}

// Refills only when every byte has been used, so nothing unread is lost; false means the end of
// the file.
bool FileReader::fill() {
    if (m_at < m_end)
        return true;
    m_at = 0;
    m_end = std::fread(m_buffer.data(), 1, m_buffer.size(), m_file);
    if (m_end == 0 && std::ferror(m_file))
        fail("cannot read", m_path);
    return m_end > 0;
}

// Seven bits a byte, lowest first: 0xAC 0x02 is 44 + (2 << 7) = 300. False is returned only when
// the file ends before the first byte; an end inside a number throws.
bool FileReader::varint(std::uint64_t& v) {
    if (m_end - m_at >= 10) { // whole in the buffer: no refill to look for
        v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            const auto b = static_cast<unsigned char>(m_buffer[m_at++]);
            if (shift < 64)
                v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                return true;
        }
        throw std::runtime_error("the index build's file " + m_path.string() + " is damaged");
    }
    v = 0;
    for (int shift = 0;; shift += 7) {
        if (!fill()) {
            if (shift == 0)
                return false;
            throw std::runtime_error("the index build's file " + m_path.string() + " is cut off");
        }
        const auto b = static_cast<unsigned char>(m_buffer[m_at++]);
        if (shift < 64)
            v |= std::uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80))
            return true;
    }
}

void FileReader::bytes(std::size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
        if (!fill())
            throw std::runtime_error("the index build's file " + m_path.string() + " is cut off");
        const std::size_t take = std::min(n - out.size(), m_end - m_at);
        out.append(m_buffer.data() + m_at, take);
        m_at += take;
    }
}

void FileReader::skip(std::size_t n) {
    while (n > 0) {
        if (!fill())
            throw std::runtime_error("the index build's file " + m_path.string() + " is cut off");
        const std::size_t take = std::min(n, m_end - m_at);
        m_at += take;
        n -= take;
    }
}

RunCursor::RunCursor(const fs::path& file) : m_in(file) {
    next();
}

// Reads a key's header and stops before its ids, so these must be taken or skipped before the next
// header can be read.
void RunCursor::next() {
    std::uint64_t length = 0;
    m_valid = m_in.varint(length);
    if (!m_valid)
        return;
    m_in.bytes(length, m_key);
    if (!m_in.varint(m_count) || !m_in.varint(m_bytes))
        throw std::runtime_error("a run of the index build is cut off");
}

// Appends without clearing, so one key's lists from successive runs can be gathered in one vector.
// Deltas 5, 4, 3 give 5, 9, 12. Afterwards the cursor stands on the following key.
void RunCursor::takeIds(std::vector<std::int64_t>& ids) {
    std::uint64_t id = 0;
    for (std::uint64_t i = 0; i < m_count; ++i) {
        std::uint64_t delta = 0;
        if (!m_in.varint(delta))
            throw std::runtime_error("a run of the index build is cut off");
        id += delta;
        ids.push_back(static_cast<std::int64_t>(id));
    }
    next();
}

void RunCursor::skipIds() {
    m_in.skip(m_bytes);
    next();
}

} // namespace yuesheng::service::index_runs
