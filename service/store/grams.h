#pragma once
// The gram text both SQLite stores search by, in an FTS5 table of theirs (contentless,
// detail=none, the plain ascii tokenizer): for each song every 1-, 2- and 3-character
// gram of its folded title, singer and album, each written as the lower-case hex of its UTF-8
// bytes so that the tokenizer takes it as one token whatever the characters are. A query
// word of up to three characters is then one exact token, a longer word the AND of its
// trigrams; either way no row is read that lacks a gram of the query, and Query::rank
// decides on the few that hold them all.

#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

/// Each byte as two lower-case hex digits, appended to out.
void appendHex(std::string& out, std::string_view bytes);

/// The gram document of a song: its tokens, each once, blank-separated. A store whose
/// songs have no album leaves it empty.
std::string gramDocument(std::string_view foldedTitle, std::string_view foldedSinger,
                         std::string_view foldedAlbum = {});
/// The FTS5 query that every song holding all the words answers (and a few more): every
/// gram of each word.
std::string gramMatch(const std::vector<std::string>& words);
/// The same with fewer grams: those that cover each word. More songs may answer it that do
/// not hold the words, fewer lists are gone through.
std::string gramCover(const std::vector<std::string>& words);

} // namespace yuesheng::service
