// The lyrics shown belong to the row chosen last, and no stray event costs the user's
// work: each row is what a user does in the real window against the test service, and
// ends with the memo it must show and the files the lyrics directory must hold.
#include "window_fixture.h"

#include "core/text_codec.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QTest>
#include <optional>

namespace yuesheng::test {
namespace {

using Fault = LyricTestService::LrcFault;

// The text as the service delivers it; shown() gives what the memo makes of it.
std::string lrc(const std::string& singer, const std::string& title, const std::string& line) {
    return "[ti:" + title + "][ar:" + singer + "]\n[00:01.00]" + line + "\n";
}
// The tags turn into a line at 00:00.00 and the final line end goes: lrc("Hill", "Moon", "a line")
// is shown as "[00:00.00]Hill-Moon", then "[00:01.00]a line". One arg() call fills all three
// places, so a '%' inside a text is not taken for a place marker.
QString shown(const char* singer, const char* title, const char* line) {
    return QStringLiteral("[00:00.00]%1-%2\n[00:01.00]%3")
        .arg(QString::fromUtf8(singer), QString::fromUtf8(title), QString::fromUtf8(line));
}

// The fault comes last with a default, so a row can list three strings for a song that is
// delivered normally.
struct Song {
    std::string title, singer, lrc;
    Fault fault = Fault::None;
};

// Row's steps take a UserWork, while UserWork's base class needs Row, so one of them has to be
// declared ahead.
class UserWork;

// The test adds the songs, runs act, and then compares memo and files with the state that act left
// behind.
struct Row {
    const char* name;
    std::vector<Song> songs;
    std::function<void(UserWork&)> act;
    std::optional<QString> memo; ///< at the end; nullopt when the window is gone
    // Written in name order, since files() sorts by name and the lists are compared element by
    // element.
    QStringList files;           ///< in the lyrics directory at the end, hidden ones too
};

// Found by GoogleTest through the namespace of Row; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class UserWork : public WindowTest, public ::testing::WithParamInterface<Row> {
  public:
    // For the rows' steps.
    using WindowTest::answerNextBox, WindowTest::clickRow, WindowTest::data, WindowTest::dir,
        WindowTest::form, WindowTest::listResults, WindowTest::memo, WindowTest::nameBox,
        WindowTest::open, WindowTest::path, WindowTest::save, WindowTest::saveAs,
        WindowTest::search, WindowTest::service;

    /// Runs then inside the next wait of the window (a choice's download).
    void meanwhile(std::function<void()> then) { QTimer::singleShot(0, form.get(), then); }

    /// Waits until the download of song n has been asked for.
    void awaitRequest(int n, int count = 1) {
        // A failed assertion leaves only this helper, and the step that called it goes on. The
        // test body picks the failure up through HasFatalFailure().
        ASSERT_TRUE(
            waitUntil([&] { return service.requestCount(LyricTestService::lrcPath(n)) >= count; }));
    }
    // Songs are numbered from 1 in the order they were added, so row 12 of a list that begins with
    // the first song is song 13.
    int requests(int n) const { return service.requestCount(LyricTestService::lrcPath(n)); }

    // Hidden files are included because an unfinished download is kept under a name that starts
    // with a dot; a leftover one must show up in the comparison.
    QStringList files() const {
        return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    /// Presses a key on the widget that has the focus.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, key, modifiers);
    }
    /// Closes every error report that opens and keeps its text.
    void watchErrorReports() {
        // The timer belongs to the window and is destroyed with it. It still fires while a modal
        // box blocks the caller, because the box runs an event loop of its own.
        auto* timer = new QTimer(form.get());
        QObject::connect(timer, &QTimer::timeout, [this] {
            // Only critical boxes are closed here; questions are left for answerNextBox().
            for (QMessageBox* box : openMessageBoxes())
                if (box->icon() == QMessageBox::Critical) {
                    // The text is taken before the click closes the box.
                    errorReports << box->text();
                    box->button(QMessageBox::Ok)->click();
                }
        });
        timer->start(20);
    }
    // Must be empty at the end of a row, so a row that provokes an error removes its report
    // itself.
    QStringList errorReports;

    void focus(QWidget* w) {
        // A widget reports focus only in the active window, so the window is activated first.
        form->activateWindow();
        w->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(waitUntil([&] { return w->hasFocus(); }));
    }
};

// Rows 0 to 14 of two lists of fifteen: "Alpha k" by First, "Beta k" by Second.
std::vector<Song> twoListsOfFifteen() {
    std::vector<Song> songs;
    for (const char* singer : {"First", "Second"})
        for (int k = 0; k < 15; ++k) {
            // Songs 1 to 15 are First's and 16 to 30 Second's. Row 12 of either list uses the file
            // 12.lrc, though the songs are 13 and 28.
            const std::string title = (singer[0] == 'F' ? "Alpha " : "Beta ") + std::to_string(k);
            songs.push_back({title, singer, lrc(singer, title, std::string(singer) + " line")});
        }
    return songs;
}

// Slow enough for a row to act while the download is under way. It has to stay above the rows,
// whose initialisers copy it.
const Song moonSlow{"Moon", "Hill", lrc("Hill", "Moon", "slow one"), Fault::Slow};

TEST_P(UserWork, EndsWithTheRightLyricsAndKeepsTheUsersWork) {
    const Row& row = GetParam();
    for (const Song& s : row.songs)
        service.addSong(s.title, s.singer, s.lrc, s.fault);
    // Key presses and focus changes in the rows need an active window.
    form->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return form->isActiveWindow(); }));
    // Started before the steps, since an error box opened by one of them would otherwise block it.
    watchErrorReports();

    row.act(*this);
    // An assertion that fails inside act ends only that function; the checks below would then
    // report misleading follow-up failures.
    if (HasFatalFailure())
        return;

    // A row without a memo has destroyed the window, so there is nothing to read it from.
    if (row.memo) {
        ASSERT_TRUE(form);
        EXPECT_EQ(memo(), *row.memo);
    }
    EXPECT_EQ(files(), row.files);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy cursor is restored";
    EXPECT_EQ(errorReports, QStringList());
    // Hidden top-level widgets may remain; only visible ones other than the main window count.
    for (QWidget* top : QApplication::topLevelWidgets())
        EXPECT_TRUE(top == form.get() || !top->isVisible())
            << "a window is left on screen: " << top->metaObject()->className();
}

const Row rows[] = {
    {.name = "Row12AcrossTwoSearchesAndARestart",
     .songs = twoListsOfFifteen(),
     .act =
         [](UserWork& t) {
             // An empty title with a singer lists all fifteen songs of that singer.
             t.listResults(QString(), QStringLiteral("First"));
             t.clickRow(12);
             EXPECT_EQ(t.memo(), shown("First", "Alpha 12", "First line"));
             t.listResults(QString(), QStringLiteral("Second"));
             // The file written for the first list goes when the second search replaces it. Kept,
             // it would be taken for row 12 of the new list.
             EXPECT_FALSE(QFile::exists(t.path("12.lrc"))) << "written for the list replaced";
             t.clickRow(12);
             EXPECT_EQ(t.memo(), shown("Second", "Beta 12", "Second line"));
             // A new run: 12.lrc of the last one is no cache of this run's list.
             t.open(t.service.host());
             t.listResults(QString(), QStringLiteral("First"));
             t.clickRow(12);
             // Song 13 was fetched at the first click and again after the restart. Its row number
             // alone must not make an older 12.lrc count as a cached copy.
             EXPECT_EQ(t.requests(13), 2);
         },
     .memo = shown("First", "Alpha 12", "First line"),
     .files = {"12.lrc"}},

    {.name = "NewSearchDuringASlowDownload",
     .songs = {moonSlow, {"Sun", "Day", lrc("Day", "Sun", "fast one")}},
     .act =
         [](UserWork& t) {
             t.listResults(QStringLiteral("Moon"), QString());
             // Queued before the click, because clickRow() blocks until its download ends. The
             // queued step then runs inside that wait, while the slow request is still open.
             t.meanwhile([&t] {
                 t.awaitRequest(1);
                 t.listResults(QStringLiteral("Sun"), QString());
             });
             t.clickRow(0); // returns once the slow download has ended
             EXPECT_TRUE(t.memo().isEmpty()) << "the late download shows nothing";
             EXPECT_EQ(t.form->Edit1->text(), QStringLiteral("Sun"));
             EXPECT_EQ(t.form->Edit2->text(), QString()) << "nor fills a box";
             EXPECT_EQ(t.files(), QStringList()) << "its file went with its list";
             // Row 0 is now song 2. The slow answer also belonged to a row 0, so one request for
             // song 2 shows that nothing of it was reused.
             t.clickRow(0);
             EXPECT_EQ(t.requests(2), 1);
         },
     .memo = shown("Day", "Sun", "fast one"),
     .files = {"0.lrc"}},

    {.name = "SecondChoiceDuringASlowDownload",
     .songs = {moonSlow, {"Moon", "Other", lrc("Other", "Moon", "fast one")}},
     .act =
         [](UserWork& t) {
             t.listResults(QStringLiteral("Moon"), QString());
             t.meanwhile([&t] {
                 t.awaitRequest(1);
                 // A download shows the wait cursor, whereas a search shows the busy cursor.
                 const QCursor* cursor = QApplication::overrideCursor();
                 EXPECT_TRUE(cursor && cursor->shape() == Qt::WaitCursor) << "busy meanwhile";
                 t.clickRow(1);
                 // This choice completes while the outer click on row 0 is still waiting.
                 EXPECT_EQ(t.memo(), shown("Other", "Moon", "fast one"));
             });
             t.clickRow(0);
             EXPECT_EQ(t.memo(), shown("Other", "Moon", "fast one")) << "the row chosen last";
             // A list keeps its current row and its selection separately, so both are checked.
             EXPECT_EQ(t.form->ListBox1->currentRow(), 1);
             const QList<QListWidgetItem*> highlighted = t.form->ListBox1->selectedItems();
             EXPECT_TRUE(highlighted.size() == 1 && t.form->ListBox1->row(highlighted[0]) == 1)
                 << "the highlight stays on the row shown";
             // The slow download still became its own row's cache.
             t.clickRow(0);
             // Still one request: the second click on row 0 was served from 0.lrc, although the
             // download that wrote it was never shown when it arrived.
             EXPECT_EQ(t.requests(1), 1);
         },
     .memo = shown("Hill", "Moon", "slow one"),
     .files = {"0.lrc", "1.lrc"}},

    {.name = "ShiftTabIntoTheListKeepsTheMemo",
     .songs = {{"Moon", "Hill", lrc("Hill", "Moon", "a line")}},
     .act =
         [](UserWork& t) {
             t.listResults(QStringLiteral("Moon"), QString());
             // Stands for the user's own text, which a download started by focus reaching the list
             // would overwrite.
             t.form->Memo1->setPlainText(QStringLiteral("mine"));
             t.focus(t.form->Edit1);
             // Qt delivers Shift+Tab as a key of its own, Key_Backtab, with the Shift modifier.
             t.press(Qt::Key_Backtab, Qt::ShiftModifier);
             EXPECT_TRUE(t.form->ListBox1->hasFocus());
             EXPECT_EQ(t.requests(1), 0);
         },
     .memo = QStringLiteral("mine"),
     .files = {}},

    {.name = "TabLeavesTheMemo",
     .songs = {{"Moon", "Hill", lrc("Hill", "Moon", "a line")}},
     .act =
         [](UserWork& t) {
             t.listResults(QStringLiteral("Moon"), QString());
             t.focus(t.form->Memo1);
             QTest::keyClicks(t.form->Memo1, QStringLiteral("ab"));
             // A Qt text editor inserts a tab character by default; the expected memo "ab" shows
             // that none was typed.
             t.press(Qt::Key_Tab);
             EXPECT_TRUE(t.form->ListBox1->hasFocus()) << "on along the tab order";
             t.focus(t.form->Memo1);
             t.press(Qt::Key_Backtab, Qt::ShiftModifier);
             EXPECT_TRUE(t.form->Button2->hasFocus()) << "back along the tab order";
             EXPECT_EQ(t.requests(1), 0);
         },
     .memo = QStringLiteral("ab"),
     .files = {}},

    {.name = "CloseDuringAStalledDownload",
     .songs = {{"Moon", "Hill", lrc("Hill", "Moon", std::string(4000, 'x')), Fault::Stalled}},
     .act =
         [](UserWork& t) {
             t.listResults(QStringLiteral("Moon"), QString());
             // Stays invalid until the window is closed, so the later isValid() check proves that
             // the inner step was reached.
             QElapsedTimer sinceClose;
             // As the program runs: its loop, a choice in it, the window closed during the
             // choice's download. The loop must return, and the window go, within 1 s.
             QTimer::singleShot(0, t.form.get(), [&t, &sinceClose] {
                 t.meanwhile([&t, &sinceClose] {
                     // Half of the body has arrived: the transfer is in the middle.
                     ASSERT_TRUE(waitUntil([&] {
                         // While it is being received, the download for row 0 lies in a hidden
                         // file whose name begins with ".0.lrc.". The body has a little over 4000
                         // bytes, so half of it passes the 2000 looked for.
                         const QStringList parts = QDir(t.dir.path())
                                                       .entryList({QStringLiteral(".0.lrc.*")},
                                                                  QDir::Files | QDir::Hidden);
                         return !parts.isEmpty() && QFileInfo(t.path(parts.first())).size() >= 2000;
                     }));
                     // Started just before close(), so the time includes the abort of the
                     // download, the return of the loop and the destruction of the window.
                     sinceClose.start();
                     t.form->close();
                 });
                 // Runs inside exec() and waits in a nested loop, which has to return before
                 // exec() can.
                 t.clickRow(0);
             });
             QTimer bound; // never reached when the loop ends as it should
             bound.setSingleShot(true);
             QObject::connect(&bound, &QTimer::timeout, qApp, &QCoreApplication::quit);
             bound.start(60000);
             QApplication::exec();
             // Destroyed before the time is read, so a destructor that waits for the transfer
             // would fail the limit.
             t.form.reset(); // what the program's end does after its loop has returned
             ASSERT_TRUE(sinceClose.isValid());
             EXPECT_LT(sinceClose.elapsed(), 1000) << "the program ends with its window";
         },
     .memo = std::nullopt,
     .files = {}},

    {.name = "YesPutsTheSavedFileInTheTrash",
     .songs = {{"Moon", "Hill", lrc("Hill", "Moon", "a line")}},
     .act =
         [](UserWork& t) {
             QFile saved(t.path(QStringLiteral("Hill-Moon.lrc")));
             ASSERT_TRUE(saved.open(QIODevice::WriteOnly));
             saved.write("[00:01.00]my own edit");
             saved.close();
             t.answerNextBox(QMessageBox::Yes);
             t.listResults(QStringLiteral("Moon"), QStringLiteral("Hill"));
             // The freedesktop.org trash keeps the content under files/ and a record of where it
             // came from under info/; restoring needs both.
             const QString trash = t.data.path() + QStringLiteral("/Trash/");
             QFile trashed(trash + QStringLiteral("files/Hill-Moon.lrc"));
             ASSERT_TRUE(trashed.open(QIODevice::ReadOnly)) << "in the trash";
             // The content is compared so that a new file of the same name cannot pass for the
             // user's edit.
             EXPECT_EQ(trashed.readAll(), QByteArray("[00:01.00]my own edit"));
             EXPECT_TRUE(QFile::exists(trash + QStringLiteral("info/Hill-Moon.lrc.trashinfo")))
                 << "and it can be restored from there";
         },
     .memo = QString(),
     .files = {}},

    {.name = "SaveDialogOpensInTheLyricsDirectory",
     .songs = {},
     .act =
         [](UserWork& t) {
             t.form->Edit1->setText(QStringLiteral("Moon"));
             t.form->Edit2->setText(QStringLiteral("Hill"));
             t.form->Memo1->setPlainText(QStringLiteral("[00:01.00]mine"));
             QString proposed, directory;
             // A bare file name, so the save lands in whatever directory the dialog shows. The
             // file list of this row confirms which one it was.
             t.saveAs(QStringLiteral("typed.lrc"), &proposed, &directory);
             EXPECT_EQ(directory, QDir(t.dir.path()).absolutePath());
             EXPECT_EQ(proposed, QStringLiteral("Hill-Moon.lrc"));
         },
     .memo = QStringLiteral("[00:01.00]mine"),
     .files = {"typed.lrc"}},

    // '/' and what the storage of a phone or a player (FAT, NTFS) refuses in a name.
    {.name = "CharactersOtherDevicesRefuseSaveAndAreOfferedAgain",
     .songs = {},
     .act =
         [](UserWork& t) {
             t.form->Edit1->setText(QStringLiteral("Back: \"In\" <Black>|*?\\"));
             t.form->Edit2->setText(QStringLiteral("AC/DC"));
             t.form->Memo1->setPlainText(QStringLiteral("[00:01.00]Thunder"));
             QString proposed;
             t.save([&](QFileDialog* dialog) {
                 proposed = t.nameBox(dialog)->text();
                 // accept() is protected in QFileDialog but public in QDialog. The call is
                 // virtual, so the file dialog's own version still runs.
                 static_cast<QDialog*>(dialog)->accept(); // the proposed name, as it is
             });
             // Each refused character becomes one underscore and spaces stay: the '/' gives
             // "AC_DC", and the five signs after "Black" give five underscores.
             EXPECT_EQ(proposed, QStringLiteral("AC_DC-Back_ _In_ _Black_____.lrc"));
             QString question;
             t.answerNextBox(QMessageBox::No, &question);
             // The search must turn the typed names into the same file name as the save did, or
             // the saved file would not be offered.
             t.search(QStringLiteral("Back: \"In\" <Black>|*?\\"), QStringLiteral("AC/DC"));
             EXPECT_EQ(question, QStringLiteral("存在该歌词，是否重新下载?"));
             EXPECT_EQ(t.service.requestCount("/lyric.so"), 0);
         },
     .memo = QStringLiteral("[00:00.00]-\n[00:01.00]Thunder"),
     .files = {"AC_DC-Back_ _In_ _Black_____.lrc"}},

    {.name = "NoWindowOutlivesTheSaveDialog",
     .songs = {},
     .act =
         [](UserWork& t) {
             // An empty file is enough: it only has to give the dialog a name to suggest.
             QFile existing(t.path(QStringLiteral("Hill-Moon.lrc")));
             ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
             existing.close();
             t.form->Memo1->setPlainText(QStringLiteral("[00:01.00]mine"));
             bool suggested = false;
             t.save([&](QFileDialog* dialog) {
                 QLineEdit* name = t.nameBox(dialog);
                 dialog->activateWindow();
                 name->setFocus();
                 // A failure here leaves only this function. suggested then stays false, and the
                 // assertion after save() stops the row.
                 ASSERT_TRUE(waitUntil([&] { return name->hasFocus(); }));
                 // The dialog has listed the directory, so the suggestions can come.
                 auto* files = dialog->findChild<QFileSystemModel*>();
                 ASSERT_NE(files, nullptr);
                 ASSERT_TRUE(
                     waitUntil([&] { return files->rowCount(files->index(t.dir.path())) > 0; }));
                 name->clear();
                 // Typed key by key, because setting the text directly would not open the
                 // suggestions. "Hill" is the beginning of "Hill-Moon.lrc".
                 QTest::keyClicks(name, QStringLiteral("Hill"));
                 QAbstractItemView* popup = name->completer()->popup();
                 suggested = waitUntil([&] { return popup->isVisible(); });
                 // The user's Enter goes to the open suggestion list, and saves as typed.
                 QWidget* target = QApplication::activePopupWidget();
                 // An open popup takes the keyboard, so Enter is sent there, and to the name box
                 // when there is none. The file "Hill" expected at the end shows that the typed
                 // name was used and not the suggestion.
                 QTest::keyClick(target ? target : name, Qt::Key_Return);
             });
             ASSERT_TRUE(suggested) << "the suggestion list never opened";
             // Whatever the file model still reports must not bring the list back.
             waitUntil([] { return false; }, 500);
         },
     .memo = QStringLiteral("[00:01.00]mine"),
     .files = {"Hill", "Hill-Moon.lrc"}},

    {.name = "AnErrorTextInChinese",
     .songs = {},
     .act =
         [](UserWork& t) {
             t.form->Memo1->setPlainText(QStringLiteral("mine"));
             // The directory "missing" does not exist, so the file cannot be created.
             t.saveAs(t.path(QStringLiteral("missing/x.lrc")));
             // Stops the row when there is no report, since takeFirst() needs a non-empty list.
             ASSERT_EQ(t.errorReports.size(), 1);
             const QString text = t.errorReports.takeFirst();
             // Compared up to the colon only; the reason that follows is printed if the check
             // fails.
             EXPECT_TRUE(text.startsWith(QStringLiteral("无法保存歌词文件 ") +
                                         t.path(QStringLiteral("missing/x.lrc")) +
                                         QStringLiteral("：")))
                 << text.toStdString();
         },
     .memo = QStringLiteral("mine"),
     .files = {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, UserWork, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // The row's name becomes part of the test's name, so it must be
                             // unique and made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace yuesheng::test
