/*
 * Writes a track's plain and synced lyrics as one entry of a block and reads such entries back.
 * Writing tries the short forms first: tagsOver takes the tags off the synced lines, appendTags
 * writes them, and givesBack reads the new entry against the texts; a try that fails is cut off
 * again, and appendWhole is the last resort. Reading walks a block from its start, since an entry
 * carries no length of its own: skipEntry passes the ones not asked for, and readEntry decodes the
 * one that is. Writers, readers and skippers must therefore agree on the order of the fields.
 */
#include "dump/lyrics_forms.h"

#include <stdexcept>
#include <vector>

namespace yuesheng::service {

namespace {

// These values are stored in the blocks, so a changed one makes kept entries read differently.
// Tags as times give 1 + 2 + 4 = 7, with blank lines skipped 15; tags as text give 23.
enum : unsigned {
    HasPlain = 1,
    HasSynced = 2,
    TagsOnly = 4,
    BlanksSkipped = 8,
    TextTags = 16,
};

// Kinds of a tag in the times form: the low two bits of its varint.
enum : unsigned { TagSpaced = 0, TagBare = 1, TagText = 2 };

[[noreturn]] void damaged() {
    throw std::runtime_error("a damaged lyrics block");
}

// The text's lines, into lines (cleared first).
void splitLines(std::string_view text, std::vector<std::string_view>& lines) {
    lines.clear();
    // Joining the lines with '\n' gives the text back exactly: "a\n" is split into "a" and an
    // empty line, and an empty text is one empty line.
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos)
            return;
        at = end + 1;
    }
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    splitLines(text, lines);
    return lines;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "[mm:ss.xx]" and its hundredths, or -1.
std::int64_t tagTime(std::string_view tag) {
    // Exactly ten characters, so a tag with three-digit minutes gives -1 and is kept as text.
    if (tag.size() != 10 || tag[0] != '[' || tag[3] != ':' || tag[6] != '.' || tag[9] != ']')
        return -1;
    for (const std::size_t i : {1, 2, 4, 5, 7, 8})
        if (!isDigit(tag[i]))
            return -1;
    const auto two = [&](std::size_t i) { return (tag[i] - '0') * 10 + (tag[i + 1] - '0'); };
    // Seconds past 59 would not come back the same: [00:75.00] would be written again as
    // [01:15.00].
    if (two(4) > 59)
        return -1;
    // [01:02.03] is (1 * 60 + 2) * 100 + 3 = 6203.
    return (two(1) * 60 + two(4)) * 100 + two(7);
}

void appendText(std::string& out, std::string_view text) {
    appendVarint(out, text.size());
    out.append(text);
}

std::string_view readText(std::string_view in, std::size_t& at) {
    const std::uint64_t n = readVarint(in, at);
    // Compared with what is left rather than as at + n, which could overflow for a huge n; at is
    // within the input here, so the subtraction cannot wrap.
    if (n > in.size() - at)
        damaged();
    const std::string_view text = in.substr(at, n);
    at += n;
    return text;
}

// The tags of the synced text's lines over the plain text's: each synced line the tag and
// then its plain line; false where it is not so.
bool tagsOver(const std::vector<std::string_view>& tagged,
              const std::vector<std::string_view>& plain, std::vector<std::string_view>& tags) {
    if (tagged.size() != plain.size())
        return false;
    tags.clear();
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // An empty plain line ends any line, so the whole synced line across from it then counts
        // as its tag.
        if (!tagged[i].ends_with(plain[i]))
            return false;
        tags.push_back(tagged[i].substr(0, tagged[i].size() - plain[i].size()));
    }
    return true;
}

void appendTags(std::string& out, const std::vector<std::string_view>& tags, bool asText) {
    // The count lets syncedFrom check the tags against the plain text's lines before it pairs them
    // up.
    appendVarint(out, tags.size());
    std::int64_t last = 0;
    for (const std::string_view tag : tags) {
        if (asText) {
            appendText(out, tag);
            continue;
        }
        // The space is taken off for tagTime and remembered in the kind, so that both spellings
        // come back as they were.
        const bool spaced = tag.ends_with(' ');
        const std::int64_t t = tagTime(tag.substr(0, tag.size() - (spaced ? 1 : 0)));
        // Takes in both a tag that is no time (-1) and a time that goes back, which an unsigned
        // delta cannot hold. After 150, a tag of 120 is kept as text, and last stays 150 for the
        // next one.
        if (t < last) {
            appendVarint(out, TagText);
            appendText(out, tag);
            continue;
        }
        // The delta sits above the two bits of the kind: a first tag "[00:01.50] " is 150 << 2 | 0
        // = 600, two bytes as a varint.
        appendVarint(out,
                     static_cast<std::uint64_t>(t - last) << 2 | (spaced ? TagSpaced : TagBare));
        last = t;
    }
}

// "[mm:ss.xx]" of hundredths onto out, as "%02d" would write each (three digits or more
// past 99 minutes); by hand, since a text has a tag a line.
void appendTimeTag(std::string& out, std::int64_t t) {
    const auto two = [&](std::int64_t v) {
        if (v >= 100) {
            out += std::to_string(v);
            return;
        }
        out += static_cast<char>('0' + v / 10);
        out += static_cast<char>('0' + v % 10);
    };
    out += '[';
    two(t / 6000);
    out += ':';
    two(t / 100 % 60);
    out += '.';
    two(t % 100);
    out += ']';
}

std::string syncedFrom(std::string_view in, std::size_t& at, std::string_view plain,
                       unsigned form) {
    std::vector<std::string_view> lines = linesOf(plain);
    // Tags were written for the lines with text only, so the blank ones must go before tags and
    // lines are paired.
    if (form & BlanksSkipped)
        std::erase_if(lines, [](std::string_view l) { return l.empty(); });
    if (readVarint(in, at) != lines.size())
        damaged();
    std::string synced;
    std::int64_t last = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            synced += '\n';
        if (form & TextTags) {
            synced += readText(in, at);
        } else {
            const std::uint64_t v = readVarint(in, at);
            // Only a text tag has more bytes after its varint. It leaves last alone, just as
            // appendTags does, or the times after it would shift.
            if ((v & 3) == TagText) {
                synced += readText(in, at);
            } else {
                last += static_cast<std::int64_t>(v >> 2);
                appendTimeTag(synced, last);
                if ((v & 3) == TagSpaced)
                    synced += ' ';
            }
        }
        synced += lines[i];
    }
    return synced;
}

// The entry's lyrics, from at (after its id) on.
TrackLyrics readEntry(std::string_view in, std::size_t& at) {
    const std::uint64_t form = readVarint(in, at);
    TrackLyrics l;
    if (form & HasPlain)
        l.plain = std::string(readText(in, at));
    // Asked before HasSynced, because an entry with TagsOnly has that bit too, yet holds tags
    // where the synced text would be.
    if (form & TagsOnly) {
        if (!l.plain)
            damaged();
        l.synced = syncedFrom(in, at, *l.plain, static_cast<unsigned>(form));
    } else if (form & HasSynced) {
        l.synced = std::string(readText(in, at));
    }
    return l;
}

// Whether synced is what syncedFrom would make of the entry from `at` on: compared piece by
// piece as it reads, nothing made. The import checks every entry it writes so.
bool syncedMatches(std::string_view in, std::size_t& at, std::string_view plain, unsigned form,
                   std::string_view synced) {
    // Counts down the tags the entry still promises, while the loop goes through the plain text's
    // lines.
    std::uint64_t left = readVarint(in, at); // lines
    std::size_t to = 0;                      // in synced
    const auto matches = [&](std::string_view piece) {
        // to only moves past pieces that matched, so it stays within synced and substr does not
        // throw.
        if (synced.substr(to, piece.size()) != piece)
            return false;
        to += piece.size();
        return true;
    };
    std::int64_t last = 0;
    bool first = true;
    std::string tag;
    for (std::size_t from = 0;;) {
        const std::size_t end = plain.find('\n', from);
        const std::string_view line =
            plain.substr(from, end == std::string_view::npos ? end : end - from);
        if (!(form & BlanksSkipped) || !line.empty()) {
            // A line with no tag left for it fails here. The line break goes before every line but
            // the first, as syncedFrom puts it.
            if (left-- == 0 || (!first && !matches("\n")))
                return false;
            first = false;
            if (form & TextTags) {
                if (!matches(readText(in, at)))
                    return false;
            } else if (const std::uint64_t v = readVarint(in, at); (v & 3) == TagText) {
                if (!matches(readText(in, at)))
                    return false;
            } else {
                last += static_cast<std::int64_t>(v >> 2);
                tag.clear(); // a tag is short: it stays within the string's own room
                appendTimeTag(tag, last);
                if ((v & 3) == TagSpaced)
                    tag += ' ';
                if (!matches(tag))
                    return false;
            }
            if (!matches(line))
                return false;
        }
        if (end == std::string_view::npos)
            break;
        from = end + 1;
    }
    // Both must be used up: tags left over, or more synced text after the last line, would mean
    // the entry gives back something else.
    return left == 0 && to == synced.size();
}

// Whether the entry from `at` (after its id) on reads back as lyrics, as readEntry would
// read it.
bool givesBack(std::string_view in, std::size_t at, const LyricsView& lyrics) {
    const std::uint64_t form = readVarint(in, at);
    // A missing text and an empty one must stay apart, so presence is compared before content.
    if (((form & HasPlain) != 0) != lyrics.plain.has_value())
        return false;
    std::string_view plain;
    if (form & HasPlain) {
        plain = readText(in, at);
        if (plain != *lyrics.plain)
            return false;
    }
    if (form & TagsOnly)
        return (form & HasPlain) && lyrics.synced &&
               syncedMatches(in, at, plain, static_cast<unsigned>(form), *lyrics.synced);
    if (((form & HasSynced) != 0) != lyrics.synced.has_value())
        return false;
    return !(form & HasSynced) || readText(in, at) == *lyrics.synced;
}

// A varint at `at`, moving it on; false where in ends first.
bool tryVarint(std::string_view in, std::size_t& at, std::uint64_t& v) {
    v = 0;
    // Seven bits a byte, the lowest first: 0xAC 0x02 is 44 + (2 << 7) = 300. Ten bytes are the
    // most a 64-bit value takes; if the tenth still says that more follows, the answer is false
    // too.
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= in.size())
            return false;
        const auto b = static_cast<unsigned char>(in[at++]);
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (b < 0x80)
            return true;
    }
    return false;
}

// Past a text; false where in ends first.
bool trySkipText(std::string_view in, std::size_t& at) {
    std::uint64_t n = 0;
    if (!tryVarint(in, at, n) || n > in.size() - at)
        return false;
    at += n;
    return true;
}

// Past the entry's lyrics (from after its id) without reading them out; false where in
// ends first.
bool trySkipEntry(std::string_view in, std::size_t& at) {
    std::uint64_t form = 0, n = 0, tag = 0;
    if (!tryVarint(in, at, form))
        return false;
    if ((form & HasPlain) && !trySkipText(in, at))
        return false;
    if (form & TagsOnly) {
        if (!tryVarint(in, at, n))
            return false;
        // Each round takes at least one byte or fails, so even an absurd count ends with the
        // input.
        for (; n > 0; --n) {
            // With TextTags there is no varint of kind and time; tag stays 0 and only the text is
            // passed over.
            if (!(form & TextTags) && !tryVarint(in, at, tag))
                return false;
            if (((form & TextTags) || (tag & 3) == TagText) && !trySkipText(in, at))
                return false;
        }
    } else if ((form & HasSynced) && !trySkipText(in, at)) {
        return false;
    }
    return true;
}

void skipEntry(std::string_view in, std::size_t& at) {
    if (!trySkipEntry(in, at))
        damaged();
}

// With neither text the form is 0 and nothing follows it, which still tells an entry without
// lyrics from no entry at all.
void appendWhole(std::string& out, std::int64_t id, const LyricsView& lyrics) {
    appendVarint(out, static_cast<std::uint64_t>(id));
    appendVarint(out, (lyrics.plain ? HasPlain : 0u) | (lyrics.synced ? HasSynced : 0u));
    if (lyrics.plain)
        appendText(out, *lyrics.plain);
    if (lyrics.synced)
        appendText(out, *lyrics.synced);
}

} // namespace

void appendVarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        // The cast keeps the low eight bits: seven of the value and the mark that more follow. 300
        // gives 0xAC, then 0x02.
        out += static_cast<char>(v | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

std::uint64_t readVarint(std::string_view in, std::size_t& at) {
    std::uint64_t v = 0;
    if (!tryVarint(in, at, v))
        damaged();
    return v;
}

bool appendEntry(std::string& block, std::int64_t id, const TrackLyrics& lyrics,
                 LyricsForms forms) {
    // A missing text stays nullopt and does not become an empty view.
    const auto view = [](const std::optional<std::string>& t) {
        return t ? std::optional<std::string_view>(*t) : std::nullopt;
    };
    return appendViewedEntry(block, id, LyricsView{view(lyrics.plain), view(lyrics.synced)}, forms);
}

bool appendViewedEntry(std::string& block, std::int64_t id, const LyricsView& lyrics,
                       LyricsForms forms) {
    const std::size_t start = block.size();
    if (lyrics.plain && lyrics.synced) {
        const bool asText = forms == LyricsForms::Tagged;
        // Each text split once for both tries; kept for the thread's next entries.
        thread_local std::vector<std::string_view> plain, tagged, nonBlank, tags;
        // The kept vectors still hold views into an earlier call's texts, which may be gone by
        // now; each is cleared before it is read.
        splitLines(*lyrics.plain, plain);
        splitLines(*lyrics.synced, tagged);
        // For plain "a\n\nb" and synced "[00:01.00] a\n[00:02.00] b" the first try fails, with 3
        // lines against 2. The second leaves out the blank line and writes form 15 with two tags,
        // each a delta of 100.
        for (const bool skipBlanks : {false, true}) {
            if (skipBlanks) {
                if (forms == LyricsForms::Tagged)
                    break;
                nonBlank.clear();
                for (const std::string_view l : plain)
                    if (!l.empty())
                        nonBlank.push_back(l);
                if (nonBlank.size() == plain.size())
                    break; // no blank line: the same lines as the try before
            }
            if (!tagsOver(tagged, skipBlanks ? nonBlank : plain, tags))
                continue;
            appendVarint(block, static_cast<std::uint64_t>(id));
            appendVarint(block, HasPlain | HasSynced | TagsOnly |
                                    (skipBlanks ? BlanksSkipped : 0u) | (asText ? TextTags : 0u));
            appendText(block, *lyrics.plain);
            appendTags(block, tags, asText);
            // Kept only when it gives back the very bytes.
            std::size_t at = start;
            // Steps over the id, since givesBack begins at the form.
            readVarint(block, at);
            if (givesBack(block, at, lyrics))
                return true;
            // Takes away the whole try, id included; the entries before start are untouched.
            block.resize(start);
        }
    }
    // Also the way for a track with just one text or none, where there is nothing to derive.
    appendWhole(block, id, lyrics);
    return false;
}

std::optional<TrackLyrics> findEntry(std::string_view block, std::int64_t id) {
    // Goes through the entries in order, so the first one wins should an id be there twice.
    for (std::size_t at = 0; at < block.size();) {
        if (static_cast<std::int64_t>(readVarint(block, at)) == id)
            return readEntry(block, at);
        skipEntry(block, at);
    }
    return std::nullopt;
}

// at is a copy, so a caller holding part of a block can ask again from the same place once it has
// more.
std::optional<std::size_t> entryEnd(std::string_view block, std::size_t at) {
    std::uint64_t id = 0;
    if (!tryVarint(block, at, id) || !trySkipEntry(block, at))
        return std::nullopt;
    return at;
}

std::vector<std::int64_t> entryIds(std::string_view block) {
    std::vector<std::int64_t> ids;
    for (std::size_t at = 0; at < block.size();) {
        ids.push_back(static_cast<std::int64_t>(readVarint(block, at)));
        skipEntry(block, at);
    }
    return ids;
}

} // namespace yuesheng::service
