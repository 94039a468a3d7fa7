// Faults against the real window: misbehaving pages and LRC files from the service, a
// program directory that takes no files, saves that cannot be written. Every fault ends
// in a clear message (memo or error box), keeps what the row says the memo keeps, leaves
// no partial file, and the window still ticks, still searches and can be closed.
#include "window_fixture.h"

#include "platform/WebBrowser1.h"
#include "platform/lyrics_directory.h"
#include "support/read_only_dir.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTest>
#include <optional>
#include <sys/mount.h>
#include <unistd.h>

// Readable values in failure messages.
static void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace yuesheng::test {
namespace {

using Fault = LyricTestService::LrcFault;

const std::string lrc = "[ti:Moon][ar:Hill]\n[00:01.00]First\n";
const QStringList oneResult = {QStringLiteral("下载:Moon Hill")};
const QString failedFetch = QStringLiteral("无法获得歌词，可能是网络不通");

// Large enough that a 64 KiB file system cannot take it.
QString userText() {
    QString text;
    for (int i = 0; i < 8000; ++i)
        text +=
            QStringLiteral("[00:%1.00]我自己写的第%2行\n").arg(i % 60, 2, 10, QChar(u'0')).arg(i);
    return text + QStringLiteral("还没有保存");
}

// A writable tmpfs of 64 KiB that soon is full.
class SmallTmpfs {
  public:
    explicit SmallTmpfs(const QString& dir) : m_dir(QFile::encodeName(dir).toStdString()) {
        m_mounted = ::geteuid() == 0 && ::mount("yuesheng-full", m_dir.c_str(), "tmpfs",
                                                MS_NOSUID | MS_NODEV, "size=64k") == 0;
    }
    ~SmallTmpfs() {
        if (m_mounted)
            ::umount2(m_dir.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return m_mounted; }

  private:
    std::string m_dir;
    bool m_mounted = false;
};

// What a row does to the window.
enum class Act {
    Search, ///< searches for the row's query
    Choose, ///< searches for Moon, puts the user's text in the memo, chooses the result
    Save,   ///< puts the user's text in the memo and saves it as old.lrc in the save place
};

// Where the files go.
enum class Place {
    Writable,
    ReadOnlyProgramDirectory, ///< neither the program directory nor the per-user one takes files
    FullSavePlace,            ///< the save place is a full tmpfs that holds old.lrc
    ReadOnlySavePlace,
};

struct Row {
    const char* name;
    Act act;
    std::string query = "Moon";
    Fault lrcFault = Fault::None;
    Place place = Place::Writable;
    // The end of the fault:
    std::optional<QString> memo = {}; ///< the memo's text; nullopt: the user's text, unchanged
    QString box = {};                 ///< a part of the error box's text; empty: no box
    QStringList listed = {};          ///< the result list
    QStringList files = {}; ///< left in the lyrics directory (Choose) or save place (Save)
    /// The load failed after part of the page had come: the control's error page may
    /// replace that part before a tick reads it, and then the failed-fetch message shows.
    bool orFailedFetch = false;
};

class Faults : public WindowTest {
  protected:
    void TearDown() override { form.reset(); }

    void runRow(const Row& row);
    void watchBoxes(); // answers every message box with OK and records it
    QStringList filesIn(const QString& dir) const {
        return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    QStringList m_boxTexts;
    QList<QMessageBox::Icon> m_boxIcons;
};

void Faults::watchBoxes() {
    auto* timer = new QTimer(form.get());
    QObject::connect(timer, &QTimer::timeout, [this] {
        for (QMessageBox* box : openMessageBoxes()) {
            m_boxTexts << box->text();
            m_boxIcons << box->icon();
            box->button(QMessageBox::Ok)->click();
        }
    });
    timer->start(20);
}

void Faults::runRow(const Row& row) {
    QTemporaryDir rowDir;
    ASSERT_TRUE(rowDir.isValid());
    const QString top = rowDir.path() + u'/';
    QString lyricsDir = top + QStringLiteral("lyrics/");
    const QString savePlace = top + QStringLiteral("save/");
    ASSERT_TRUE(QDir().mkpath(lyricsDir) && QDir().mkpath(savePlace));

    std::optional<ScopedEnv> dataHome; // for this row only
    std::optional<ReadOnlyGuard> readOnly;
    std::optional<SmallTmpfs> full;
    switch (row.place) {
    case Place::Writable:
        break;
    case Place::ReadOnlyProgramDirectory:
        dataHome.emplace("XDG_DATA_HOME",
                         QFile::encodeName(lyricsDir + QStringLiteral("data")).toStdString());
        readOnly.emplace(QFile::encodeName(lyricsDir).toStdString(), usableReadOnlyWay());
        if (!readOnly->failure().empty()) {
            std::printf("row skipped: %s\n", readOnly->failure().c_str());
            return;
        }
        lyricsDir = lyricsDirectory(lyricsDir); // the per-user directory, which cannot be made
        break;
    case Place::ReadOnlySavePlace:
        readOnly.emplace(QFile::encodeName(savePlace).toStdString(), usableReadOnlyWay());
        if (!readOnly->failure().empty()) {
            std::printf("row skipped: %s\n", readOnly->failure().c_str());
            return;
        }
        break;
    case Place::FullSavePlace: {
        full.emplace(savePlace);
        if (!full->mounted()) {
            std::printf("row skipped: a tmpfs can be mounted only as root\n");
            return;
        }
        QFile old(savePlace + QStringLiteral("old.lrc"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        ASSERT_EQ(old.write("old"), 3);
        old.close();
        break;
    }
    }

    LyricTestService svc;
    svc.addSong("Moon", "Hill", lrc, row.lrcFault);
    form = std::make_unique<TForm_main>(FormSettings{svc.host(), "/nonexistent", lyricsDir});
    form->show();
    m_boxTexts.clear();
    m_boxIcons.clear();
    watchBoxes();
    const QString mine = userText();

    switch (row.act) {
    case Act::Search:
        search(QString::fromStdString(row.query), QString());
        ASSERT_TRUE(waitUntil(
            [&] { return pollEnded() && (form->ListBox1->count() > 0 || !memo().isEmpty()); },
            60000));
        // The end of polling empties the control, whatever the page was doing.
        ASSERT_TRUE(
            waitUntil([&] { return form->KezWebBrowser1->url().toString() == "about:blank"; }));
        break;
    case Act::Choose:
        search(QStringLiteral("Moon"), QString());
        ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() == 1 && pollEnded(); }));
        form->Memo1->setPlainText(mine);
        clickRow(0); // returns once the download and the load are over
        break;
    case Act::Save:
        form->Memo1->setPlainText(mine);
        saveAs(savePlace + QStringLiteral("old.lrc"));
        break;
    }

    QStringList listed;
    for (int i = 0; i < form->ListBox1->count(); ++i)
        listed << form->ListBox1->item(i)->text();
    if (!(row.orFailedFetch && memo() == failedFetch && listed.isEmpty())) {
        EXPECT_EQ(memo(), row.memo.value_or(mine));
        EXPECT_EQ(listed, row.listed);
    }
    if (row.box.isEmpty()) {
        EXPECT_TRUE(m_boxTexts.isEmpty()) << m_boxTexts.join(u'|').toStdString();
    } else {
        ASSERT_EQ(m_boxTexts.size(), 1);
        EXPECT_TRUE(m_boxTexts[0].contains(row.box)) << m_boxTexts[0].toStdString();
        EXPECT_EQ(m_boxIcons[0], QMessageBox::Critical);
    }

    // Nothing partial: exactly the files the row expects, an old file as it was.
    const QString filesDir = row.act == Act::Save ? savePlace : lyricsDir;
    EXPECT_EQ(filesIn(filesDir), row.files);
    if (row.files.contains(QStringLiteral("old.lrc"))) {
        QFile old(filesDir + QStringLiteral("old.lrc"));
        ASSERT_TRUE(old.open(QIODevice::ReadOnly));
        EXPECT_EQ(old.readAll(), QByteArray("old"));
    }

    // Still responsive: a timer fires, and a click on the search button lists the song.
    bool fired = false;
    QTimer::singleShot(1, form.get(), [&] { fired = true; });
    EXPECT_TRUE(waitUntil([&] { return fired; }));
    form->Edit1->setText(QStringLiteral("Moon"));
    form->Edit2->clear();
    const int searches = svc.requestCount("/lyric.so");
    QTimer::singleShot(0, form.get(), [&] { QTest::mouseClick(form->Button1, Qt::LeftButton); });
    EXPECT_TRUE(waitUntil([&] {
        return svc.requestCount("/lyric.so") > searches && form->ListBox1->count() == 1 &&
               pollEnded();
    }));
    EXPECT_EQ(form->ListBox1->item(0) ? form->ListBox1->item(0)->text() : QString(), oneResult[0]);

    // And it closes, even in the middle of the next poll.
    form->Edit1->setText(QString::fromLatin1(LyricTestService::slowQuery));
    form->Button1->click();
    EXPECT_TRUE(waitUntil([&] { return form->Timer1->isActive(); }));
    EXPECT_TRUE(form->close());
    form.reset();
}

TEST_F(Faults, EachEndsClearlyAndTheWindowGoesOn) {
    // clang-format off
    const Row rows[] = {
        {.name = "a page with 10,000 links", .act = Act::Search,
         .query = LyricTestService::manyLinksQuery, .memo = QString(), .listed = oneResult},
        {.name = "scripts that throw while the page loads", .act = Act::Search,
         .query = LyricTestService::scriptErrorQuery, .memo = QString(), .listed = oneResult},
        {.name = "title changes during the poll", .act = Act::Search,
         .query = LyricTestService::titleFlipsQuery, .memo = QString(), .listed = oneResult},
        {.name = "a page that never finishes loading", .act = Act::Search,
         .query = LyricTestService::neverFinishesQuery, .memo = QString(), .listed = oneResult},
        {.name = "the connection closed in the middle of the page", .act = Act::Search,
         .query = LyricTestService::cutOffQuery, .memo = QString(), .listed = oneResult,
         .orFailedFetch = true},
        {.name = "a redirect loop", .act = Act::Search,
         .query = LyricTestService::redirectLoopQuery, .memo = failedFetch},
        // The download stops at the loader's limit and fails like any other.
        {.name = "an LRC of 100 MiB", .act = Act::Choose, .lrcFault = Fault::Huge,
         .memo = QStringLiteral("下载失败"), .listed = oneResult},
        // No line of it is a lyric line: the heading alone shows that nothing was found.
        {.name = "a binary file served as LRC", .act = Act::Choose, .lrcFault = Fault::Binary,
         .memo = QStringLiteral("[00:00.00]-"), .listed = oneResult,
         .files = {QStringLiteral("0.lrc")}},
        {.name = "a program directory that takes no files", .act = Act::Choose,
         .place = Place::ReadOnlyProgramDirectory, .memo = QStringLiteral("下载失败"),
         .listed = oneResult},
        {.name = "a save to a full place", .act = Act::Save, .place = Place::FullSavePlace,
         .box = QStringLiteral("无法保存歌词文件"),
         .files = {QStringLiteral("old.lrc")}},
        {.name = "a save to a read-only directory", .act = Act::Save,
         .place = Place::ReadOnlySavePlace, .box = QStringLiteral("无法保存歌词文件")},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        runRow(row);
        if (HasFatalFailure())
            return;
    }
}

} // namespace
} // namespace yuesheng::test
