#include "platform/lyrics_file_io.h"

#include "core/search.h"
#include "core/text_decode.h"
#include "platform/codec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <stdexcept>
#include <string>

namespace yuesheng {

namespace {

// In the window's language; the system's own reason follows.
[[noreturn]] void fail(std::string_view what, const QString& path, const QString& reason) {
    const QString text = fromGbk(what) + u' ' + path + fromGbk(message::reasonSeparator) + reason;
    throw std::runtime_error(text.toStdString());
}

// Qt moves a file into the current directory when it finds no trash to move it to: the
// user's own trash is made sure of first (owner only, as the trash's folder is made).
bool moveToTrash(const QString& path) {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty() || !QDir().mkpath(data))
        return false;
    const QString trash = data + QStringLiteral("/Trash");
    if (!QFileInfo(trash).isDir() &&
        !QDir(data).mkdir(QStringLiteral("Trash"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    return QFile::moveToTrash(path);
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

    // The text goes into a new file beside the old one first: a save that fails on the
    // way (a full disk, a directory that takes no new file) leaves the old file as it was.
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        fail(message::cannotSaveLyricsFile, path, file.errorString());
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size())) {
        const QString reason = file.errorString();
        file.cancelWriting();
        fail(message::cannotSaveLyricsFile, path, reason);
    }
    // The file it replaces goes where the user can restore it from; never lost for good.
    if (QFileInfo(path).exists() && !moveToTrash(path)) {
        file.cancelWriting();
        fail(message::cannotSaveLyricsFile, path, fromGbk(message::cannotTrashReplacedFile));
    }
    if (!file.commit())
        fail(message::cannotSaveLyricsFile, path, file.errorString());
}

bool discardLyricsFile(const QString& path) {
    return moveToTrash(path) || QFile::remove(path);
}

} // namespace yuesheng
