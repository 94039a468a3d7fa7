#include "platform/lyrics_file_io.h"

#include "core/text_decode.h"
#include "platform/codec.h"

#include <QFile>
#include <QSaveFile>
#include <stdexcept>
#include <string>

namespace yuesheng {

namespace {

[[noreturn]] void fail(const char* what, const QString& path, const QString& reason) {
    throw std::runtime_error(std::string(what) + " " + path.toStdString() + ": " +
                             reason.toStdString());
}

} // namespace

QString loadLyricsText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail("Cannot open the lyrics file", path, file.errorString());
    const auto tooLarge = [&] {
        fail("Cannot load the lyrics file", path,
             QStringLiteral("larger than %1 MiB").arg(maxLyricsFileBytes / (1024 * 1024)));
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
            fail("Cannot read the lyrics file", path, file.errorString());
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
    if (!file.open(QIODevice::WriteOnly))
        fail("Cannot save the lyrics file", path, file.errorString());
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size())) {
        const QString reason = file.errorString();
        file.cancelWriting();
        fail("Cannot save the lyrics file", path, reason);
    }
    if (!file.commit())
        fail("Cannot save the lyrics file", path, file.errorString());
}

} // namespace yuesheng
