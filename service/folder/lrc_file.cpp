/*
 * Turns the bytes of a lyric file into UTF-8 text with a title and a singer, and reads such files
 * from disk with a stamp of their version. Describing a file decodes it first, then scans its
 * bracket tags, and fills what the tags lack from the file name. Reading works on one open
 * descriptor from the stamp to the last byte. Failures are reported through a reason string beside
 * an empty result, not by exceptions of this code's own.
 */
#include "folder/lrc_file.h"

#include "core/gbk.h"
#include "core/text_codec.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace yuesheng::service {

namespace {

constexpr std::string_view utf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view replacement = "\xEF\xBF\xBD"; // what gbkToUtf8 gives for a bad byte

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // The '\r' is what a CRLF line keeps after the split at '\n'.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// At most n UTF-8 characters of s (the text is valid UTF-8 here).
std::string firstCharacters(std::string s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        // Steps over a lead byte and then its continuation bytes (10xxxxxx), so the cut never
        // falls inside a character: one character of "éa" is 2 bytes.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
            ++i;
    }
    s.resize(i);
    return s;
}

std::int64_t nanoseconds(const timespec& t) {
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Closes the file on every way out of readRegularFile(); a failed open leaves a negative number,
// which is not closed.
class Descriptor {
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

struct Tags {
    std::string title, singer;
    bool timed = false;
};

// Reads the bracket groups at the start of each line: [ti:..], [ar:..] and time tags.
Tags readTags(std::string_view text) {
    Tags tags;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = trimBlanks(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        // Takes groups only while they stand at the front: "[00:01.00][00:20.00]la" gives two time
        // tags and stops at "la".
        while (line.size() > 1 && line.front() == '[') {
            const auto close = line.find(']');
            if (close == std::string_view::npos)
                break;
            const std::string_view tag = line.substr(1, close - 1);
            line.remove_prefix(close + 1);
            if (!tag.empty() && isDigit(tag.front())) {
                tags.timed = true;
                continue;
            }
            const auto colon = tag.find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::string name = asciiLowerBytes(trimBlanks(tag.substr(0, colon)));
            const std::string_view value = trimBlanks(tag.substr(colon + 1));
            // The first tag with a value wins: an empty [ti:] does not keep a later one from being
            // taken.
            if (name == "ti" && tags.title.empty())
                tags.title = value;
            else if (name == "ar" && tags.singer.empty())
                tags.singer = value;
        }
    }
    return tags;
}

} // namespace

std::optional<std::pair<std::string, Charset>> decodeLrcBytes(std::string_view bytes,
                                                              std::string& why) {
    // Tested before the NUL bytes, which UTF-16 text usually holds too, so that the reason given
    // is the more exact one.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        why = "UTF-16 text is not read";
        return std::nullopt;
    }
    if (bytes.find('\0') != std::string_view::npos) {
        why = "binary content";
        return std::nullopt;
    }
    if (bytes.starts_with(utf8Bom))
        bytes.remove_prefix(utf8Bom.size());
    // UTF-8 must be tried first: many of its byte sequences also decode as GBK, but to the wrong
    // characters. Plain ASCII is therefore reported as UTF-8.
    if (isValidUtf8(bytes))
        return std::pair{std::string(bytes), Charset::Utf8};
    std::string text = gbkToUtf8(bytes);
    // A single undecodable byte refuses the whole file.
    if (text.find(replacement) != std::string::npos) {
        why = "neither UTF-8 nor GBK";
        return std::nullopt;
    }
    return std::pair{std::move(text), Charset::Gbk};
}

std::optional<LrcDescription> describeLrc(std::string_view bytes, std::string_view fileName,
                                          std::string& why) {
    const auto decoded = decodeLrcBytes(bytes, why);
    if (!decoded)
        return std::nullopt;
    const Tags tags = readTags(decoded->first);
    if (!tags.timed) {
        why = "no time-tagged line";
        return std::nullopt;
    }

    std::string name(fileName);
    if (!isValidUtf8(name))
        name = gbkToUtf8(name); // a name written on a GBK system
    // Only the last extension goes, so "a.b.lrc" becomes "a.b"; a dot in first place is kept, or
    // the name would be left empty.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    std::string nameSinger, nameTitle = name;
    // "A - B-C" gives the singer "A" and the title "B-C".
    if (const auto dash = name.find('-'); dash != std::string::npos) {
        nameSinger = trimBlanks(std::string_view(name).substr(0, dash));
        nameTitle = trimBlanks(std::string_view(name).substr(dash + 1));
    }

    LrcDescription d;
    d.charset = decoded->second;
    // Each field falls back by itself: a file with only [ti:] still takes its singer from the
    // name.
    d.title = !tags.title.empty() ? tags.title : nameTitle;
    d.singer = !tags.singer.empty() ? tags.singer : nameSinger;
    // A name such as "A-" has nothing after the dash; the whole name then serves as the title.
    if (d.title.empty())
        d.title = name;
    d.title = firstCharacters(std::move(d.title), maxNameCharacters);
    d.singer = firstCharacters(std::move(d.singer), maxNameCharacters);
    return d;
}

FileStamp fileStamp(const struct stat& st) {
    // Filled by position, so the order must stay that of FileStamp's members.
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim),
            nanoseconds(st.st_ctim)};
}

FileRead readRegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes) {
    FileRead r;
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // Reads errno, so it has to be called straight after the call that failed. It moves r out,
    // which is why each use returns at once.
    const auto failed = [&](const char* doing) {
        r.why = std::string(doing) + ": " + std::strerror(errno);
        // Gone or not a file: nothing to wait for. Anything else (EACCES, EMFILE, EIO...)
        // may pass, so the file is tried again later.
        r.retry = errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != ENXIO;
        return std::move(r);
    };
    if (fd.get() < 0)
        return failed("cannot open");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return failed("cannot stat");
    // Taken from the descriptor, so it describes the file being read even if the path is replaced
    // meanwhile. It is set before the checks below, so a refused file carries its stamp too.
    r.stamp = fileStamp(st);
    if (!S_ISREG(st.st_mode)) {
        r.why = "not a regular file";
        return r;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        r.why = "larger than " + std::to_string(maxBytes >> 20) + " MiB";
        return r;
    }
    std::string bytes;
    std::array<char, 16384> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal interrupted the read before any data came; it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed("cannot read");
        if (n == 0)
            break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
        if (bytes.size() > maxBytes) { // grew while being read
            r.why = "larger than " + std::to_string(maxBytes >> 20) + " MiB";
            return r;
        }
    }
    // Set only here, after the end of the file was reached, so that a partial read never passes
    // for a whole one. An empty file gives an empty string, not nullopt.
    r.bytes = std::move(bytes);
    return r;
}

} // namespace yuesheng::service
