// The search: the search button, the title change, the poll ticks, the result
// extraction and the script run after every load.
#include "app/Unit_main.h"

#include "core/lyric_files.h"
#include "core/result_extraction.h"
#include "core/search.h"
#include "platform/WebBrowser1.h"
#include "platform/codec.h"
#include "platform/lyrics_file_io.h"
#include "platform/local_service.h"
#include "platform/message_boxes.h"

#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>
#include <QPointer>
#include <utility>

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
    m_arrival.reset();
    Timer1->start();
    updateSearchCursor();
}

void TForm_main::stopTimer1() {
    ++m_poll;
    Timer1->stop();
    updateSearchCursor();
}

void TForm_main::updateSearchCursor() {
    const bool busy = SearchPending || Timer1->isActive();
    if (busy && !m_searchCursor)
        m_searchCursor.emplace();
    else if (!busy)
        m_searchCursor.reset();
}

void TForm_main::endOfPolling() {
    m_searchBound->stop();
    stopTimer1();
    KezWebBrowser1->Stop();
    KezWebBrowser1->Navigate(fromGbk(blankPage));
}

// A service that takes the connection and never answers gives the page no title and
// the poll no sign: without a bound the search would go on until the next one.
void TForm_main::searchTimedOut() {
    if (!SearchPending && !Timer1->isActive())
        return;            // ended already, by a reuse of a saved file during its poll
    SearchPending = false; // no later title change starts a poll of this search
    m_searchWaiting = QString();
    setMemoMessage(message::failedFetch);
    endOfPolling();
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
    navigateSearch(fromGbk(searchAddress(m_settings.serviceHost, query)));
    SearchPending = true;
    m_searchBound->start(); // anew; a reuse of a saved file leaves an earlier search bounded
    updateSearchCursor();
}

void TForm_main::navigateSearch(const QString& address) {
    LocalLyricsService* service = m_settings.service;
    if (!service || service->settled()) {
        KezWebBrowser1->Navigate(address);
        return;
    }
    const bool waiting = !m_searchWaiting.isNull();
    m_searchWaiting = address;
    if (waiting)
        return;
    service->whenSettled(this, [this] {
        if (!m_searchWaiting.isNull()) // else the search has ended meanwhile
            KezWebBrowser1->Navigate(std::exchange(m_searchWaiting, QString()));
    });
}

void TForm_main::KezWebBrowser1TitleChange(const QString&) {
    if (!SearchPending)
        return;
    SearchPending = false;
    startTimer1();
}

// A tick is one reading of the page, then the rules on what it gave. The reading
// comes before any effect: the end of polling empties the control only after the page
// has been read. An answer that arrives after the poll has ended or a new search has
// begun is dropped; an error, in the reading or in the rules, ends the tick silently.
void TForm_main::Timer1Timer() {
    if (m_tickWaiting == m_poll)
        return;
    const std::uint64_t poll = m_poll;
    m_tickWaiting = poll;
    // The same questions at every tick.
    static const PageQuestions questions{std::string(marker::failedFetchImage),
                                         std::string(marker::nothingFoundTag),
                                         std::string(marker::nothingFoundAttribute),
                                         std::string(marker::nothingFoundValue)};
    QPointer<TForm_main> self(this);
    KezWebBrowser1->ReadPage(questions, [self, poll](const PageReading& page) {
        if (!self)
            return;
        if (self->m_tickWaiting == poll)
            self->m_tickWaiting = 0;
        if (poll != self->m_poll)
            return;
        try {
            self->applyTick(page);
        } catch (...) {
            // The tick's guard: the next tick tries again.
        }
    });
}

void TForm_main::applyTick(const PageReading& page) {
    if (!page.image.ok)
        return;
    if (page.image.value) {
        setMemoMessage(message::failedFetch);
        endOfPolling();
        return;
    }
    if (!page.element.ok)
        return;
    const bool nothingFound = page.element.value;
    if (nothingFound) {
        setMemoMessage(message::nothingFound);
        endOfPolling();
    }
    if (!page.links.ok)
        return;
    // Results are read once the page is whole, so that a slow page lists all it holds;
    // on a nothing-found page the poll has already ended and the links are read now.
    if (!nothingFound &&
        !m_arrival.arrived(page.links.value, page.parsed, PageArrival::Clock::now()))
        return;
    if (getkc(page.links.value))
        endOfPolling();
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
