// The lyrics: choosing a result, normalising the memo's text, saving it.
#include "app/Unit_main.h"

#include "app/busy_cursor.h"
#include "app/program_text.h"
#include "core/lrc_normalise.h"
#include "core/lyric_files.h"
#include "core/search.h"
#include "platform/codec.h"
#include "platform/kezDownFile.h"
#include "platform/lyrics_file_io.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QCoreApplication>
#include <QFile>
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

void TForm_main::zlkc(FillBoxes fill) {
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

    // A box the program may fill again counts as empty: it gets the tag, or nothing.
    const bool refill = fill == FillBoxes::EmptyOrProgramFilled;
    const bool songOpen = Edit1->text().isEmpty() || (refill && m_songFill->holds());
    const bool singerOpen = Edit2->text().isEmpty() || (refill && m_singerFill->holds());
    const NormalisedLyrics out =
        normaliseLyrics(std::move(lines), songOpen ? std::string() : toGbk(Edit1->text()),
                        singerOpen ? std::string() : toGbk(Edit2->text()));

    std::string joined = out.lines.front(); // the heading is always there
    for (std::size_t i = 1; i < out.lines.size(); ++i)
        joined.append(1, '\n').append(out.lines[i]);
    Memo1->setPlainText(fromGbk(joined));
    if (songOpen)
        m_songFill->fill(fromGbk(out.song));
    if (singerOpen)
        m_singerFill->fill(fromGbk(out.singer));
}

void TForm_main::showLyricsFile(const QString& path) {
    loadMemo(path);
    zlkc(FillBoxes::EmptyOrProgramFilled);
}

void TForm_main::forgetResultList() {
    cancelDownloads(); // what they would bring belongs to the list that goes now
    const std::vector<std::size_t> written(m_downloadedRows.begin(), m_downloadedRows.end());
    for (const std::size_t i : numberedFilesRemovedBySearch(written))
        QFile::remove(numberedLyricsPath(i)); // a file that cannot go stays
    m_downloadedRows.clear();
    ++m_list;
}

void TForm_main::ListBox1Click() {
    const int current = ListBox1->currentRow();
    if (current < 0 || std::size_t(current) >= Results.size())
        return;
    const auto row = std::size_t(current);
    const std::uint64_t choice = ++m_choice;
    const QString file = numberedLyricsPath(row);
    if (m_downloadedRows.count(row) != 0 && QFileInfo::exists(file)) {
        showLyricsFile(file);
        return;
    }

    const std::uint64_t list = m_list;
    auto* worker = new TkezDownFile(Results[row].Url, file.toStdString(), false, this);
    // The signal only wakes the wait below; connected before the first look at Status.
    connect(worker, &TkezDownFile::statusSet, this, [] {}, Qt::QueuedConnection);
    int status = 0;
    {
        // Every handler of the window may run while the download goes on.
        const BusyCursor busy(Qt::WaitCursor);
        while ((status = worker->Status()) == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    worker->release();

    if (m_closing)
        return;
    if (list != m_list) {
        // A search replaced the list meanwhile: the file is no cache of the new one.
        if (status > 0 && QFile::remove(file))
            m_downloadedRows.erase(row);
        return;
    }
    if (status > 0)
        m_downloadedRows.insert(row);
    if (choice != m_choice)
        return; // a later choice owns the memo; this file stays as its row's cache
    if (status > 0)
        showLyricsFile(file);
    else
        setMemoMessage(message::downloadFailed);
}

void TForm_main::Button2Click() {
    createSaveDialog();
    // In the lyrics directory, where the reuse question looks.
    SaveDialog1->setDirectory(m_settings.directory);
    SaveDialog1->selectFile(QString::fromStdString(
        savedLyricsName(Edit2->text().toStdString(), Edit1->text().toStdString())));
    const int answer = SaveDialog1->exec();
    // The name box's suggestion list is a window of its own: it goes with the dialog.
    for (QCompleter* completer : SaveDialog1->findChildren<QCompleter*>())
        if (QAbstractItemView* popup = completer->popup(); popup->isVisible())
            popup->hide();
    if (answer != QDialog::Accepted)
        return;
    const QStringList chosen = SaveDialog1->selectedFiles();
    if (!chosen.isEmpty())
        saveLyricsText(chosen.first(), memoText());
}

} // namespace yuesheng
