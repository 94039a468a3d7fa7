/*
 * Drives searches in the real window against a local service and checks the result list, the memo,
 * the busy cursor and the search state kept in SearchPending and Results. A test typically adds
 * songs, calls search(), then runs the event loop in waitUntil() until pollEnded() holds together
 * with a visible outcome, because the page is fetched and read asynchronously. SearchPending and
 * Results live outside the form, so they are checked before another search changes them.
 * SilentService covers the case where a connection opens but no answer arrives.
 */
#include "window_fixture.h"

#include "core/text_codec.h"
#include "platform/WebBrowser1.h"

#include <QCursor>
#include <QFile>

#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace yuesheng::test {
namespace {

// No test here opens a result, so the songs can share one text.
const std::string lrc = "[ti:Moon][ar:Hill]\n[00:01.00]First\n";

// Sees only the top of Qt's stack of override cursors: one busy cursor and two look the same here.
// Tests therefore also check that overrideCursor() is null at the end, which shows that the stack
// is empty.
bool busyCursorShown() {
    const QCursor* cursor = QApplication::overrideCursor();
    return cursor && cursor->shape() == Qt::BusyCursor;
}

// Comparing the whole list at once checks number, order and wording of the rows.
QStringList listed(const TForm_main& form) {
    QStringList items;
    for (int i = 0; i < form.ListBox1->count(); ++i)
        items << form.ListBox1->item(i)->text();
    return items;
}

class Search : public WindowTest {};

// A service on 127.0.0.1 that takes every connection (the kernel completes it) and never
// answers a byte: nothing accepts them.
class SilentService {
  public:
    // Non-blocking, so that accept() in connectionsMade() fails when the queue is empty instead of
    // hanging the test.
    SilentService() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
        // The port stays zero, which lets the kernel choose a free one at bind().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // The calls depend on this order and stop at the first failure. getsockname() writes the
        // chosen port back into the address, so host() is meaningful only when ok() is true.
        m_ok = ::bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               ::listen(m_socket, 64) == 0 &&
               ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &n) == 0;
        m_port = ntohs(a.sin_port);
    }
    ~SilentService() { ::close(m_socket); }
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;

    bool ok() const { return m_ok; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    /// Takes the connections made so far, and says how many there were.
    int connectionsMade() {
        int count = 0;
        // The count rises only after a successful accept. Each call empties the queue, so a later
        // call counts new connections only; closing them also ends whatever was waiting on them,
        // which is why the tests call this after a search has ended.
        for (int c; (c = ::accept(m_socket, nullptr, nullptr)) >= 0; ++count)
            ::close(c);
        return count;
    }

  private:
    int m_socket;
    int m_port = 0;
    bool m_ok = false;
};

TEST_F(Search, ListsResultsInPageOrder) {
    service.addSong("月光", "山歌", lrc);
    service.addSong("月光曲", "山歌", lrc);
    // Matches neither word of the search and must stay out of the list.
    service.addSong("Other", "Nobody", lrc);
    EXPECT_FALSE(busyCursorShown());
    search(QStringLiteral("月光"), QStringLiteral("山歌"));
    EXPECT_TRUE(SearchPending);
    EXPECT_TRUE(busyCursorShown()) << "while the search is awaited";
    // A search has two phases: first the page is awaited, then Timer1 polls it. The cursor has to
    // stay busy across the change from one to the other.
    ASSERT_TRUE(waitUntil([&] { return form->Timer1->isActive(); }));
    EXPECT_TRUE(busyCursorShown()) << "while it is polled";
    ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() > 0 && pollEnded(); }));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "restored, not stacked";
    EXPECT_EQ(listed(*form),
              (QStringList{QStringLiteral("下载:月光 山歌"), QStringLiteral("下载:月光曲 山歌")}));
    ASSERT_EQ(Results.size(), 2u);
    // Results counts from 0 and the service's songs from 1, so Results[0] belongs to lrcPath(1).
    EXPECT_EQ(Results[0].Url, service.url(LyricTestService::lrcPath(1)));
    EXPECT_EQ(Results[1].Url, service.url(LyricTestService::lrcPath(2)));
    EXPECT_TRUE(memo().isEmpty());
    // Waited for separately, because leaving the result page is a navigation of its own that can
    // finish after the list is filled.
    ASSERT_TRUE(waitUntil([&] { return form->KezWebBrowser1->url().toString() == "about:blank"; }));
}

TEST_F(Search, PageMessages) {
    service.addSong("Moon", "Hill", lrc);
    struct Row {
        const char* name;
        QString query;
        QString memo;
    };
    const Row rows[] = {
        {"nothing found", QStringLiteral("nothing-matches-this"), QStringLiteral("没有找到歌词")},
        {"title links without LRC links", LyricTestService::titlesOnlyQuery,
         QStringLiteral("没有找到该歌词")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The second round relies on search() emptying the memo; text left from the first would
        // satisfy the non-empty half of the wait.
        search(r.query, QString());
        ASSERT_TRUE(waitUntil([&] { return !memo().isEmpty() && pollEnded(); }));
        EXPECT_EQ(memo(), r.memo);
        EXPECT_EQ(form->ListBox1->count(), 0);
    }
}

TEST_F(Search, RefusedPortGivesOnlyTheFailedFetchMessage) {
    // Reopens the window on a port that refuses connections, so the fetch fails without waiting
    // for the time limit.
    open("127.0.0.1:" + std::to_string(refusedPort()));
    search(QStringLiteral("Moon"), QString());
    ASSERT_TRUE(waitUntil([&] { return !memo().isEmpty() && pollEnded(); }));
    EXPECT_EQ(memo(), QStringLiteral("无法获得歌词，可能是网络不通"));
}

// A service that never answers: the search ends at its bound with the failed-fetch
// message, the busy cursor goes, and the window searches again.
TEST_F(Search, ASearchThatGetsNoAnswerEndsAtItsBound) {
    // The default is checked here because the test then shortens the limit and would not notice a
    // change to it.
    EXPECT_EQ(FormSettings{}.searchTimeLimit, std::chrono::seconds(20)) << "the program's bound";
    SilentService silent;
    ASSERT_TRUE(silent.ok());
    FormSettings settings{silent.host(), "/nonexistent", dir.path() + "/"};
    // Two seconds leave room for the 1000 ms pause below, after which the search must still run,
    // and end it well inside the 15000 ms wait.
    settings.searchTimeLimit = std::chrono::seconds(2);
    // The new window is constructed before the assignment destroys the old one, so both exist for
    // a moment.
    form = std::make_unique<TForm_main>(settings);
    form->show();
    search(QStringLiteral("Moon"), QString());
    // Half-way, nothing else has ended it.
    waitUntil([] { return false; }, 1000);
    EXPECT_TRUE(busyCursorShown() && memo().isEmpty()) << "still searching";
    ASSERT_TRUE(waitUntil([&] { return !memo().isEmpty() && pollEnded(); }, 15000));
    EXPECT_EQ(memo(), QStringLiteral("无法获得歌词，可能是网络不通"));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy cursor is gone";
    EXPECT_GE(silent.connectionsMade(), 1) << "the search went to the silent service";
    ASSERT_TRUE(waitUntil([&] { return form->KezWebBrowser1->url().toString() == "about:blank"; }));
    // The blank page's title change starts no poll of its own.
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(pollEnded());
    EXPECT_EQ(memo(), QStringLiteral("无法获得歌词，可能是网络不通"));

    // The next search is bounded again, also when a saved file is reused while it is
    // awaited: the search goes on then, and ends at its bound all the same.
    search(QStringLiteral("Sun"), QString());
    EXPECT_TRUE(SearchPending);
    // The file name is singer, dash, title; with an empty singer it begins with the dash.
    QFile saved(path(QStringLiteral("-Sun.lrc")));
    ASSERT_TRUE(saved.open(QIODevice::WriteOnly));
    saved.write("[00:01.00]saved");
    saved.close();
    answerNextBox(QMessageBox::No);
    search(QStringLiteral("Sun"), QString());
    // The first line is made from the file's singer and title tags. This file has none, so only
    // the dash remains.
    EXPECT_EQ(memo(), QStringLiteral("[00:00.00]-\n[00:01.00]saved"));
    EXPECT_TRUE(SearchPending && busyCursorShown()) << "the first search still awaited";
    // The memo already holds the saved text, so only the end of the poll can be waited for.
    ASSERT_TRUE(waitUntil([&] { return pollEnded(); }, 15000));
    EXPECT_EQ(memo(), QStringLiteral("无法获得歌词，可能是网络不通"));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // The earlier call emptied the queue, so this proves that the second search connected too.
    EXPECT_GE(silent.connectionsMade(), 1);
}

TEST_F(Search, PressedBeforeTheBrowserEngineStartsStillLists) {
    service.addSong("Moon", "Hill", lrc);
    // The fixture has just shown the window: it has not painted, the page does not exist.
    ASSERT_FALSE(form->KezWebBrowser1->hasPage());
    search(QStringLiteral("Moon"), QString());
    ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() == 1 && pollEnded(); }));
    EXPECT_TRUE(openMessageBoxes().isEmpty());
    // The early search is carried out once the page exists, and sent once only.
    EXPECT_EQ(service.requestCount("/lyric.so"), 1);
}

// Pages that arrive slowly or never finish: the list is read once the page is whole.
TEST_F(Search, SlowPagesListEveryResult) {
    QStringList expected;
    for (int i = 1; i <= 6; ++i) {
        const std::string title = "Song " + std::to_string(i);
        service.addSong(title, "Hill", lrc);
        expected << QStringLiteral("下载:%1 Hill").arg(QString::fromStdString(title));
    }
    for (const char* query : {LyricTestService::drippingQuery, LyricTestService::pauseMidPairQuery,
                              LyricTestService::neverFinishesQuery}) {
        SCOPED_TRACE(query);
        search(QString::fromLatin1(query), QString());
        // A message in the memo also ends the wait, so a failed search is reported by the checks
        // below instead of by a timeout.
        ASSERT_TRUE(waitUntil(
            [&] { return pollEnded() && (form->ListBox1->count() > 0 || !memo().isEmpty()); }));
        EXPECT_EQ(listed(*form), expected);
        EXPECT_TRUE(memo().isEmpty()) << memo().toStdString();
        EXPECT_EQ(Results.size(), 6u);
        // The checks above do not stop the test, and back() on an empty vector is undefined, hence
        // the guard.
        EXPECT_EQ(Results.empty() ? std::string() : Results.back().Url,
                  service.url(LyricTestService::lrcPath(6)));
    }
}

TEST_F(Search, PagesOfOtherShapesStillList) {
    service.addSong("Moon", "Hill", lrc);
    for (const char* query : {LyricTestService::gbkQuery, LyricTestService::scriptErrorQuery,
                              LyricTestService::slowQuery}) {
        SCOPED_TRACE(query);
        search(QString::fromLatin1(query), QString());
        // Later rounds need search() to have cleared the list, or the one row left over would
        // already meet the count.
        ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() == 1 && pollEnded(); }));
        EXPECT_EQ(form->ListBox1->item(0)->text(), QStringLiteral("下载:Moon Hill"));
    }
}

TEST_F(Search, SavedLyricsFileOfferedForReuse) {
    service.addSong("Moon", "Hill", lrc);
    const QString saved = path(QStringLiteral("Hill-Moon.lrc"));
    // Leaves a gap at 0, so the clean-up must reach 3.lrc without stopping at the first missing
    // number; 11.lrc lies just outside its range.
    QFile::remove(path("0.lrc"));
    QFile numbered(path("3.lrc")), kept(path("11.lrc"));
    for (QFile* f : {&numbered, &kept}) {
        ASSERT_TRUE(f->open(QIODevice::WriteOnly));
        f->close();
    }
    auto writeSaved = [&] {
        QFile f(saved);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[ar:Hill][ti:Moon][00:02.00]Saved\r\n");
    };

    // No: the saved file is shown normalised, nothing is navigated.
    writeSaved();
    QString question;
    // Arranged beforehand, because search() returns only after the question has been answered.
    answerNextBox(QMessageBox::No, &question);
    search(QStringLiteral("Moon"), QStringLiteral("Hill"));
    EXPECT_EQ(question, QStringLiteral("存在该歌词，是否重新下载?"));
    // The tags became the line at 00:00.00 and the trailing CRLF is gone.
    EXPECT_EQ(memo(), QStringLiteral("[00:00.00]Hill-Moon\n[00:02.00]Saved"));
    EXPECT_FALSE(SearchPending);
    EXPECT_FALSE(form->Timer1->isActive());
    EXPECT_EQ(form->ListBox1->count(), 0);
    EXPECT_TRUE(QFile::exists(saved));
    EXPECT_FALSE(QFile::exists(path("3.lrc"))) << "numbered files 0 to 10 go at every search";
    EXPECT_TRUE(QFile::exists(path("11.lrc")));
    EXPECT_EQ(service.requestCount("/lyric.so"), 0);

    // Yes: the saved file is gone and the search runs online.
    answerNextBox(QMessageBox::Yes);
    search(QStringLiteral("Moon"), QStringLiteral("Hill"));
    EXPECT_FALSE(QFile::exists(saved));
    ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() == 1 && pollEnded(); }));
}

TEST_F(Search, QueriesWithTheSignsOfAQueryStringFindTheirOwnSong) {
    // Each title with a sign has a plain partner that a badly encoded query could find instead:
    // "R&B" cut at the '&' asks for "R", and "No#1" cut at the '#' asks for "No".
    for (const char* title : {"C", "C++", "R", "R&B", "No", "No#1", "100", "100%"})
        service.addSong(title, "Band", lrc);
    const std::pair<QString, QString> rows[] = {
        {QStringLiteral("C++"), QStringLiteral("下载:C++ Band")},
        {QStringLiteral("R&B"), QStringLiteral("下载:R&B Band")},
        {QStringLiteral("No#1"), QStringLiteral("下载:No#1 Band")},
        {QStringLiteral("100%"), QStringLiteral("下载:100% Band")},
    };
    for (const auto& [song, shown] : rows) {
        SCOPED_TRACE(song.toStdString());
        search(song, QStringLiteral("Band"));
        ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() > 0 && pollEnded(); }));
        EXPECT_EQ(listed(*form), QStringList{shown});
    }
}

TEST_F(Search, PressingSearchDuringAPollStartsAfresh) {
    service.addSong("Moon", "Hill", lrc);
    service.addSong("Other", "Nobody", lrc);
    // A page whose results are there at once: an answer of its poll that was applied
    // after the new search began would list them.
    search(QStringLiteral("Other"), QString());
    // Lets only the first tick press the button. Ticks of the new search's poll reach the same
    // handler and must not start another search.
    bool pressed = false;
    const QMetaObject::Connection pressAtFirstTick =
        QObject::connect(form->Timer1, &QTimer::timeout, form.get(), [&] {
            // Connected after the window's own handler: the tick has asked the page,
            // and its answer is on its way.
            if (std::exchange(pressed, true))
                return;
            // Planted so that the empty memo checked later shows that the new search cleared it.
            form->Memo1->setPlainText(QStringLiteral("old"));
            search(QStringLiteral("Moon"), QString());
            EXPECT_FALSE(form->Timer1->isActive()) << "no tick before the next title change";
        });
    ASSERT_TRUE(waitUntil([&] { return pressed; }));
    // The handler refers to locals of this test, so it is detached before they go.
    QObject::disconnect(pressAtFirstTick);
    EXPECT_TRUE(memo().isEmpty());
    EXPECT_TRUE(SearchPending);
    ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() > 0 && pollEnded(); }));
    // A late answer for the first search would have put the row of "Other" here.
    EXPECT_EQ(listed(*form), QStringList{QStringLiteral("下载:Moon Hill")});
    EXPECT_EQ(Results.size(), 1u);
    EXPECT_TRUE(memo().isEmpty());
}

} // namespace
} // namespace yuesheng::test
