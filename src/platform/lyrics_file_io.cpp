#include "platform/lyrics_file_io.h"

#include "core/search.h"
#include "core/text_decode.h"
#include "platform/codec.h"
#include "platform/lyrics_directory.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <stdexcept>
#include <string>

namespace yuesheng {

namespace {

// In the window's language; the system's own reason follows.
[[noreturn]] void fail(std::string_view what, const QString& path, const QString& reason) {
    const QString text = fromGbk(what) + u' ' + path + fromGbk(message::reasonSeparator) + reason;
    throw std::runtime_error(text.toStdString());
}

} // namespace

QString loadLyricsText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(message::cannotOpenLyricsFile, path, file.errorString());
    const auto tooLarge = [&] {
        fail(message::cannotLoadLyricsFile, path,
             fromGbk(message::fileLargerThan) +
                 QStringLiteral(" %1 MiB").arg(maxLyricsFileBytes / (1024 * 1024)));
    };
    if (file.size() > maxLyricsFileBytes)
        tooLarge();
    // Read in pieces up to one byte past the limit: a file that grows meanwhile, or
    // one that reports no size, is held to the limit too.
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(file.size()));
    char buffer[65536];
    for (;;) {
        const qint64 n = file.read(buffer, sizeof buffer);
        if (n < 0)
            fail(message::cannotReadLyricsFile, path, file.errorString());
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<qsizetype>(n));
        if (bytes.size() > maxLyricsFileBytes)
            tooLarge();
    }
    const std::string utf8 = lineEndsToLf(lyricsBytesToUtf8(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
    return QString::fromStdString(utf8);
}

void saveLyricsText(const QString& path, const QString& text) {
    QString crlf = text;
    crlf.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    const std::string bytes = toGbk(crlf);

    QSaveFile file(path);
    // The atomic save needs a new file beside the old one; where the directory takes no
    // new file, an existing file is written in place instead.
    file.setDirectWriteFallback(!canCreateFilesIn(QFileInfo(path).absolutePath()));
    if (!file.open(QIODevice::WriteOnly))
        fail(message::cannotSaveLyricsFile, path, file.errorString());
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size())) {
        const QString reason = file.errorString();
        file.cancelWriting();
        fail(message::cannotSaveLyricsFile, path, reason);
    }
    if (!file.commit())
        fail(message::cannotSaveLyricsFile, path, file.errorString());
}

bool discardLyricsFile(const QString& path) {
    return QFile::moveToTrash(path) || QFile::remove(path);
}

} // namespace yuesheng
