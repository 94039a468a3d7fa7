/*
 * Turns the JSON text of an answer into bounded lyrics records in one pass, and a record into its
 * store and tagged LRC forms. The parse functions pass the text through read to an AnswerReader,
 * whose handlers fill a Draft between a record's braces; finish then decides whether to keep it.
 * The nesting depth tells which events belong to a record. A handler that returns false ends the
 * parse with its reason in m_why, and the records read until then are given up with it. A reader
 * serves one parse: its depth, records and reason are not reset.
 */
#include "upstream/upstream_answer.h"

#include "store/lrc_tags.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace yuesheng::service {

namespace {

using Json = nlohmann::json;
namespace limits = answer_limits;

enum class Field {
    Other,
    Id,
    TrackName,
    Name,
    ArtistName,
    AlbumName,
    Duration,
    Instrumental,
    PlainLyrics,
    SyncedLyrics
};

// Names match exactly, case included. An unknown key gives Other, so that its value is read past
// without touching the draft.
Field fieldNamed(std::string_view key) {
    static constexpr std::pair<std::string_view, Field> fields[] = {
        {"id", Field::Id},
        {"trackName", Field::TrackName},
        {"name", Field::Name},
        {"artistName", Field::ArtistName},
        {"albumName", Field::AlbumName},
        {"duration", Field::Duration},
        {"instrumental", Field::Instrumental},
        {"plainLyrics", Field::PlainLyrics},
        {"syncedLyrics", Field::SyncedLyrics},
    };
    for (const auto& [name, field] : fields)
        if (name == key)
            return field;
    return Field::Other;
}

// One record as its fields arrive.
struct Draft {
    UpstreamRecord record;
    std::string name; // "name", used where "trackName" is absent
    bool idValid = false;
    bool nameTooLong = false;
};

// The SAX events of an answer whose top level is an array of records, or one record. The
// lexer hands over only well-formed UTF-8 (it refuses the rest as no JSON), so the strings
// need no check of their own.
class AnswerReader {
  public:
    enum class Top { Array, Record };
    // The depth at which an object is a record: in [{"id":7}] the array opens depth 1 and the
    // object depth 2; a lone {"id":7} is at depth 1.
    explicit AnswerReader(Top top) : m_top(top), m_recordDepth(top == Top::Array ? 2 : 1) {}

    const std::vector<UpstreamRecord>& records() const { return m_records; }
    const std::string& why() const { return m_why; }

    bool null() {
        return scalar([](Draft&, Field) {});
    }
    bool boolean(bool v) {
        return scalar([v](Draft& d, Field f) {
            if (f == Field::Instrumental)
                d.record.instrumental = v;
        });
    }
    // Only negative numbers come here: no id, no duration.
    bool number_integer(Json::number_integer_t) {
        return scalar([](Draft&, Field) {});
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        return scalar([v](Draft& d, Field f) {
            // The range is checked while v is still unsigned, so the cast below cannot overflow: 0
            // and 1000000000000000000 both leave idValid false, and finish drops the record unless
            // another id field of it is valid.
            if (f == Field::Id && v >= 1 && v <= static_cast<std::uint64_t>(limits::maxId)) {
                d.record.id = static_cast<std::int64_t>(v);
                d.idValid = true;
            } else if (f == Field::Duration) {
                d.record.duration = static_cast<double>(v);
            }
        });
    }
    // An id written as 7.0 arrives here and does not count as one. A negative duration leaves the
    // field as it was, 0 unless set before.
    bool number_float(Json::number_float_t v, const std::string&) {
        return scalar([v](Draft& d, Field f) {
            if (f == Field::Duration && std::isfinite(v) && v >= 0)
                d.record.duration = v;
        });
    }
    bool string(std::string& v) {
        return scalar([&v](Draft& d, Field f) { take(d, f, v); });
    }
    bool binary(Json::binary_t&) {
        return scalar([](Draft&, Field) {});
    }

    bool start_object(std::size_t) {
        if (!enter(m_top == Top::Record, m_top == Top::Record ? "the answer is no lyrics record"
                                                              : "the answer is not a JSON array"))
            return false;
        if (m_depth == m_recordDepth) {
            m_draft = Draft{};
            m_field = Field::Other;
        }
        return true;
    }
    bool key(std::string& k) {
        // Only a record's own keys choose the field: in {"x":{"id":9},"id":7} the inner id is two
        // deep and ignored, so the record's id is 7.
        if (m_depth == m_recordDepth && m_draft)
            m_field = fieldNamed(k);
        return true;
    }
    bool end_object() {
        // Compared before the decrement, since the closing object still counts in m_depth here.
        if (m_depth-- == m_recordDepth && m_draft) {
            finish(std::move(*m_draft));
            m_draft.reset();
        }
        return true;
    }
    bool start_array(std::size_t) {
        return enter(m_top == Top::Array, m_top == Top::Array ? "the answer is not a JSON array"
                                                              : "the answer is no lyrics record");
    }
    bool end_array() {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) {
        m_why = "the answer is not JSON";
        return false;
    }

  private:
    // Opens an array or object; at the top it must be the kind the answer is.
    bool enter(bool rightAtTop, const char* wrongAtTop) {
        if (m_depth == 0 && !rightAtTop) {
            m_why = wrongAtTop;
            return false;
        }
        // With maxDepth at 16, the sixteenth level still opens and the seventeenth ends the parse,
        // even inside a field that is not read.
        if (++m_depth > limits::maxDepth) {
            m_why =
                "the answer is nested deeper than " + std::to_string(limits::maxDepth) + " levels";
            return false;
        }
        // A record's field that holds an array or object is no field we read.
        if (m_depth == m_recordDepth + 1)
            m_field = Field::Other;
        return true;
    }

    template <class Assign> bool scalar(Assign assign) {
        // A bare value such as 42 or null is valid JSON, so the parser lets it through and it has
        // to be refused here.
        if (m_depth == 0) {
            m_why = m_top == Top::Array ? "the answer is not a JSON array"
                                        : "the answer is no lyrics record";
            return false;
        }
        // Depth alone is not enough: in [[1]] the 1 is at depth 2 as well, but no object opened
        // there and no draft exists.
        if (m_depth == m_recordDepth && m_draft)
            assign(*m_draft, m_field);
        return true;
    }

    static void take(Draft& d, Field f, std::string& v) {
        const auto name = [&](std::string& to) {
            // The flag is not taken back by a later, shorter name, and an overlong "name" drops
            // the record even when "trackName" is usable.
            if (v.size() > limits::maxNameBytes)
                d.nameTooLong = true;
            else
                to = std::move(v);
        };
        switch (f) {
        case Field::TrackName:
            return name(d.record.title);
        case Field::Name:
            return name(d.name);
        case Field::ArtistName:
            return name(d.record.artist);
        case Field::AlbumName:
            return name(d.record.album);
        case Field::SyncedLyrics:
            // Unlike a long name, long lyrics cost only themselves: the record stays, and without
            // synced lyrics finish marks it as not synced.
            if (v.size() <= limits::maxLyricsBytes)
                d.record.syncedLyrics = std::move(v);
            return;
        case Field::PlainLyrics:
            if (v.size() <= limits::maxLyricsBytes)
                d.record.plainLyrics = std::move(v);
            return;
        default:
            return;
        }
    }

    void finish(Draft d) {
        UpstreamRecord& r = d.record;
        // An empty "trackName" falls back to "name" just as an absent one does. This comes before
        // the title check, which would otherwise drop such records.
        if (r.title.empty())
            r.title = std::move(d.name);
        // Kept as a flag of its own because Upstream::keepAnswer clears the lyrics of the records
        // it caches, after which the text can no longer tell.
        r.synced = !r.syncedLyrics.empty();
        // A full list does not stop the parse: the rest is still read, so broken JSON after the
        // twentieth record fails the whole answer.
        if (!d.idValid || r.title.empty() || d.nameTooLong ||
            m_records.size() == limits::maxRecords)
            return;
        // An id names one record: a second listing of it is passed over.
        const auto sameId = [&](const UpstreamRecord& kept) { return kept.id == r.id; };
        // Only kept records count: one dropped above for want of a title leaves its id free for a
        // later one. The scan covers at most maxRecords entries.
        if (std::ranges::any_of(m_records, sameId))
            return;
        m_records.push_back(std::move(r));
    }

    const Top m_top;
    const std::size_t m_recordDepth;
    std::size_t m_depth = 0;
    std::optional<Draft> m_draft; // the record being read
    Field m_field = Field::Other; // the field whose value comes next
    std::vector<UpstreamRecord> m_records;
    std::string m_why;
};

bool read(std::string_view json, AnswerReader& reader, std::string& why) {
    if (Json::sax_parse(json, &reader))
        return true;
    why = reader.why().empty() ? "the answer is not JSON" : reader.why();
    return false;
}

} // namespace

SongRecord songRecord(const UpstreamRecord& r) {
    return {r.id, r.title, r.artist, r.album, r.duration, r.instrumental, r.synced};
}

std::optional<std::vector<UpstreamRecord>> parseSearchAnswer(std::string_view json,
                                                             std::string& why) {
    AnswerReader reader(AnswerReader::Top::Array);
    if (!read(json, reader, why))
        return std::nullopt;
    // An empty array gives an empty list, not nullopt, so the caller can keep "nothing found" as
    // an answer instead of logging a failure.
    return reader.records();
}

std::optional<UpstreamRecord> parseRecord(std::string_view json, std::string& why) {
    AnswerReader reader(AnswerReader::Top::Record);
    if (!read(json, reader, why))
        return std::nullopt;
    // The parse can succeed with nothing kept, as for {} or a record without a valid id; read has
    // set no reason then, so it is set here.
    if (reader.records().empty()) {
        why = "the answer is no lyrics record";
        return std::nullopt;
    }
    return reader.records().front();
}

// Needs syncedLyrics still in place, so Upstream calls it before keepAnswer clears them.
std::string taggedLrc(const UpstreamRecord& record) {
    return taggedLrc(record.title, record.artist, record.album, record.syncedLyrics);
}

} // namespace yuesheng::service
