// The search: the search button, the title change, the poll ticks, the result
// extraction and the script run after every load.
#include "app/Unit_main.h"

#include "core/lyric_files.h"
#include "core/result_extraction.h"
#include "core/search.h"
#include "platform/WebBrowser1.h"
#include "platform/codec.h"
#include "platform/lyrics_file_io.h"
#include "platform/message_boxes.h"

#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>
#include <QPointer>

namespace yuesheng {

QString TForm_main::numberedLyricsPath(std::size_t index) const {
    return QString::fromStdString(numberedLyricsFile(m_settings.directory.toStdString(), index));
}

QString TForm_main::savedLyricsPath() const {
    return m_settings.directory +
           QString::fromStdString(savedLyricsName(Edit2->text().toStdString(), Edit1->text().toStdString()));
}

void TForm_main::setMemoMessage(std::string_view gbkText) { Memo1->setPlainText(fromGbk(gbkText)); }

void TForm_main::startTimer1() {
    ++m_poll;
    Timer1->start();
}

void TForm_main::stopTimer1() {
    ++m_poll;
    Timer1->stop();
}

void TForm_main::endOfPolling() {
    stopTimer1();
    KezWebBrowser1->Stop();
    KezWebBrowser1->Navigate(fromGbk(blankPage));
}

void TForm_main::Button1Click() {
    forgetResultList();
    stopTimer1();
    Memo1->clear();
    ListBox1->clear();
    Results.clear();

    const QString saved = savedLyricsPath();
    if (QFileInfo::exists(saved)) {
        if (!AskYesNo(std::string(message::reuseQuestion))) {
            loadMemo(saved);
            zlkc();
            return;
        }
        discardLyricsFile(saved); // a file that cannot go stays
    }
    const std::string query = queryText(toGbk(Edit1->text()), toGbk(Edit2->text()));
    KezWebBrowser1->Navigate(fromGbk(searchAddress(m_settings.serviceHost, query)));
    SearchPending = true;
}

void TForm_main::KezWebBrowser1TitleChange(const QString&) {
    if (!SearchPending)
        return;
    SearchPending = false;
    startTimer1();
}

// A tick is a chain of page reads, then the rules on what they gave. The reads come
// before any effect, as on a page read at one moment: the end of polling empties the
// control only after the page has been read. An answer that arrives after the poll
// has ended or a new search has begun is dropped; an error ends the tick silently.
void TForm_main::Timer1Timer() {
    if (m_tickWaiting == m_poll)
        return;
    const std::uint64_t poll = m_poll;
    m_tickWaiting = poll;
    QPointer<TForm_main> self(this);
    // True when the answer still belongs to the current poll and is no error.
    auto usable = [self, poll](bool ok) {
        if (!self)
            return false;
        if (self->m_tickWaiting == poll)
            self->m_tickWaiting = 0;
        return poll == self->m_poll && ok;
    };
    auto stillWaiting = [self, poll] {
        if (self && poll == self->m_poll)
            self->m_tickWaiting = poll;
    };

    KezWebBrowser1->HasImage(std::string(marker::failedFetchImage), [=](const PageReply<bool>& image) {
        if (!usable(image.ok))
            return;
        if (image.value) {
            self->setMemoMessage(message::failedFetch);
            self->endOfPolling();
            return;
        }
        stillWaiting();
        self->KezWebBrowser1->HasElement(
            std::string(marker::nothingFoundTag), std::string(marker::nothingFoundAttribute),
            std::string(marker::nothingFoundValue), [=](const PageReply<bool>& input) {
                if (!usable(input.ok))
                    return;
                stillWaiting();
                self->KezWebBrowser1->GetLinks([=](const PageReply<std::vector<std::string>>& links) {
                    if (!usable(true))
                        return;
                    if (input.value) {
                        self->setMemoMessage(message::nothingFound);
                        self->endOfPolling();
                    }
                    if (!links.ok)
                        return;
                    if (self->getkc(links.value))
                        self->endOfPolling();
                });
            });
    });
}

bool TForm_main::getkc(const std::vector<std::string>& linkLines) {
    const ExtractedResults found = extractResults(linkLines);
    for (const Flrc& result : found.results) {
        Results.push_back(result);
        ListBox1->addItem(fromGbk(result.Title));
    }
    if (found.titleSeen && ListBox1->count() == 0)
        setMemoMessage(message::noSuchLyrics);
    return found.titleSeen;
}

void TForm_main::KezWebBrowser1DownloadComplete() {
    KezWebBrowser1->execScript(fromGbk(silenceScriptErrors), QStringLiteral("JavaScript"));
}

} // namespace yuesheng
