// The lyrics: choosing a result, normalising the memo's text, saving it.
#include "app/Unit_main.h"

#include "core/lrc_normalise.h"
#include "core/lyric_files.h"
#include "core/search.h"
#include "platform/codec.h"
#include "platform/kezDownFile.h"
#include "platform/lyrics_file_io.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextDocument>

namespace yuesheng {

QString TForm_main::memoText() const {
    // The raw text, unlike toPlainText(), keeps no-break spaces; its line and paragraph
    // separators are the text's own line ends, not the wrapped pieces.
    QString text = Memo1->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
    return text;
}

void TForm_main::zlkc() {
    const QString text = memoText();
    // GB18030 keeps what GBK cannot hold; '\n' occurs in none of its multi-byte characters,
    // so the bytes split where the text does.
    const std::string gbk = toGbk(text);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= gbk.size();) {
        std::size_t end = gbk.find('\n', start);
        if (end == std::string::npos)
            end = gbk.size();
        lines.emplace_back(gbk, start, end - start);
        start = end + 1;
    }

    const NormalisedLyrics out =
        normaliseLyrics(std::move(lines), toGbk(Edit1->text()), toGbk(Edit2->text()));

    std::string joined = out.lines.front(); // the heading is always there
    for (std::size_t i = 1; i < out.lines.size(); ++i)
        joined.append(1, '\n').append(out.lines[i]);
    Memo1->setPlainText(fromGbk(joined));
    if (Edit1->text().isEmpty())
        Edit1->setText(fromGbk(out.song));
    if (Edit2->text().isEmpty())
        Edit2->setText(fromGbk(out.singer));
}

void TForm_main::ListBox1Click() {
    const int i = ListBox1->currentRow();
    if (i < 0 || std::size_t(i) >= Results.size())
        return;
    const QString file = numberedLyricsPath(std::size_t(i));
    if (QFileInfo::exists(file)) {
        loadMemo(file);
        zlkc();
        return;
    }

    auto* worker = new TkezDownFile(Results[std::size_t(i)].Url, file.toStdString(), false);
    // The signal only wakes the wait below; connected before the first look at Status.
    connect(worker, &TkezDownFile::statusSet, this, [] {}, Qt::QueuedConnection);
    // Every handler of the window may run while the download goes on.
    while (worker->Status() == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const int status = worker->Status();
    worker->release();

    if (status > 0) {
        loadMemo(file);
        zlkc();
    } else {
        setMemoMessage(message::downloadFailed);
    }
}

void TForm_main::Button2Click() {
    createSaveDialog();
    SaveDialog1->selectFile(QString::fromStdString(
        savedLyricsName(Edit2->text().toStdString(), Edit1->text().toStdString())));
    if (SaveDialog1->exec() != QDialog::Accepted)
        return;
    const QStringList chosen = SaveDialog1->selectedFiles();
    if (!chosen.isEmpty())
        saveLyricsText(chosen.first(), memoText());
}

} // namespace yuesheng
