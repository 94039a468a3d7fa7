#pragma once
// What the program sends to the lyrics search service and what it looks for in
// the pages it gets back. All texts are GBK byte strings.

#include <string>
#include <string_view>

namespace yuesheng {

/// The compiled-in host[:port] of the lyrics search service.
std::string_view defaultServiceHost();
/// The compiled-in address of the site the link label opens.
std::string_view defaultSiteUrl();

/// The query text from the song and singer boxes, exactly as typed: the song, the
/// singer, or the song, one blank and the singer.
std::string queryText(std::string_view song, std::string_view singer);

/// "http://" host "/lyric.so?query=" query, with only the bytes that a query string reads
/// otherwise escaped ('%', '+', '&', '#'); blanks and GBK bytes as they are.
std::string searchAddress(std::string_view host, std::string_view query);

namespace marker {
/// An image whose source contains this (ASCII case ignored): the fetch failed.
inline constexpr std::string_view failedFetchImage = "info_48.png";
/// An element of this tag whose "value" equals 再试一次: nothing was found.
inline constexpr std::string_view nothingFoundTag = "input";
inline constexpr std::string_view nothingFoundAttribute = "value";
inline constexpr std::string_view nothingFoundValue = "\xD4\xD9\xCA\xD4\xD2\xBB\xB4\xCE"; // 再试一次
/// A title link: 搜索, a blank and a straight double quote.
inline constexpr std::string_view titleLink = "\xCB\xD1\xCB\xF7 \""; // 搜索 "
/// The LRC link right after a title link: LRC歌词下载.
inline constexpr std::string_view lrcLink = "LRC\xB8\xE8\xB4\xCA\xCF\xC2\xD4\xD8";
/// Written in place of the title marker in a result's title: 下载:
inline constexpr std::string_view titlePrefix = "\xCF\xC2\xD4\xD8:";
} // namespace marker

namespace message {
inline constexpr std::string_view failedFetch =
    "\xCE\xDE\xB7\xA8\xBB\xF1\xB5\xC3\xB8\xE8\xB4\xCA\xA3\xAC\xBF\xC9\xC4\xDC\xCA\xC7\xCD\xF8"
    "\xC2\xE7\xB2\xBB\xCD\xA8"; // 无法获得歌词，可能是网络不通
inline constexpr std::string_view nothingFound =
    "\xC3\xBB\xD3\xD0\xD5\xD2\xB5\xBD\xB8\xE8\xB4\xCA"; // 没有找到歌词
inline constexpr std::string_view noSuchLyrics =
    "\xC3\xBB\xD3\xD0\xD5\xD2\xB5\xBD\xB8\xC3\xB8\xE8\xB4\xCA"; // 没有找到该歌词
inline constexpr std::string_view downloadFailed = "\xCF\xC2\xD4\xD8\xCA\xA7\xB0\xDC"; // 下载失败
inline constexpr std::string_view reuseQuestion =
    "\xB4\xE6\xD4\xDA\xB8\xC3\xB8\xE8\xB4\xCA\xA3\xAC\xCA\xC7\xB7\xF1\xD6\xD8\xD0\xC2\xCF\xC2"
    "\xD4\xD8?"; // 存在该歌词，是否重新下载?
// Errors the program raises itself: the text, the file, a full-width colon, the reason.
inline constexpr std::string_view cannotOpenLyricsFile =
    "\xCE\xDE\xB7\xA8\xB4\xF2\xBF\xAA\xB8\xE8\xB4\xCA\xCE\xC4\xBC\xFE"; // 无法打开歌词文件
inline constexpr std::string_view cannotReadLyricsFile =
    "\xCE\xDE\xB7\xA8\xB6\xC1\xC8\xA1\xB8\xE8\xB4\xCA\xCE\xC4\xBC\xFE"; // 无法读取歌词文件
inline constexpr std::string_view cannotLoadLyricsFile =
    "\xCE\xDE\xB7\xA8\xD4\xD8\xC8\xEB\xB8\xE8\xB4\xCA\xCE\xC4\xBC\xFE"; // 无法载入歌词文件
inline constexpr std::string_view cannotSaveLyricsFile =
    "\xCE\xDE\xB7\xA8\xB1\xA3\xB4\xE6\xB8\xE8\xB4\xCA\xCE\xC4\xBC\xFE"; // 无法保存歌词文件
/// Why a save did not replace a file.
inline constexpr std::
    string_view cannotTrashReplacedFile = "\xCE\xDE\xB7\xA8\xB0\xD1\xD4\xAD\xD3\xD0\xB5\xC4\xCE\xC4"
                                          "\xBC\xFE\xD2\xC6\xB5\xBD\xBB\xD8\xCA\xD5"
                                          "\xD5\xBE\xA3\xAC\xCB\xFC\xC8\xD4\xD4\xDA\xD4\xAD\xB4"
                                          "\xA6"; // 无法把原有的文件移到回收站，它仍在原处
/// Followed by the limit, as in "文件大于 32 MiB".
inline constexpr std::string_view fileLargerThan = "\xCE\xC4\xBC\xFE\xB4\xF3\xD3\xDA"; // 文件大于
inline constexpr std::string_view reasonSeparator = "\xA3\xBA"; // ：
inline constexpr std::string_view cannotStartDownload =
    "\xCE\xDE\xB7\xA8\xBF\xAA\xCA\xBC\xCF\xC2\xD4\xD8"; // 无法开始下载
inline constexpr std::string_view unknownError = "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"; // 未知错误
} // namespace message

/// The page loaded whenever the browser control is emptied.
inline constexpr std::string_view blankPage = "about:blank";
/// Run in every page the browser control loads, so that its script errors count as handled.
inline constexpr std::string_view silenceScriptErrors = "window.onerror=function(){return true}";

} // namespace yuesheng
