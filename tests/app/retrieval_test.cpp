/*
 * Takes the window through searching, choosing a result and saving, against a test service that
 * counts its requests. Songs are added to the service before the results are listed, and a
 * result's row number also names its download, so row 0 is kept as 0.lrc in the test's directory.
 * Each choice is followed by a wait on the memo, after which the boxes, the files and the request
 * counts are checked. The save tests skip the search and put their text straight into the memo.
 */
#include "window_fixture.h"

#include "core/text_codec.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTest>

namespace yuesheng::test {
namespace {

// GBK on disk, run together, as many files are.
const std::string gbkLrc = utf8ToGbk("[ti:月光][ar:山歌][00:01.00]第一句[00:05.50]第二句\r\n");

class Retrieval : public WindowTest {
  protected:
    // A file that cannot be opened gives a marker text, so that it is not mistaken for an empty
    // file, which one save below is expected to leave.
    QByteArray fileBytes(const QString& name) {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

TEST_F(Retrieval, ClickShowsNormalisedLyricsAndSecondClickUsesTheFile) {
    service.addSong("月光", "山歌", gbkLrc);
    service.addSong("月光", "别人", utf8ToGbk("[00:09.00]另一首\n"));
    listResults(QStringLiteral("月光"));
    const QString expected =
        QStringLiteral("[00:00.00]山歌-月光\n[00:01.00]第一句\n[00:05.50]第二句");

    clickRow(0);
    ASSERT_TRUE(waitUntil([&] { return memo() == expected; }));
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("月光"))
        << "the song box was filled by the search";
    EXPECT_EQ(form->Edit2->text(), QStringLiteral("山歌"));
    EXPECT_EQ(fileBytes("0.lrc"), QByteArray::fromStdString(gbkLrc)) << "the file keeps the bytes";
    // The service numbers its songs from 1 and the list its rows from 0, so row 0 is song 1 here.
    EXPECT_EQ(service.requestCount(LyricTestService::lrcPath(1)), 1);

    // The memo already shows the expected text, so it is changed first; otherwise the wait after
    // the second click would end at once and prove nothing.
    form->Memo1->setPlainText(QStringLiteral("edited"));
    clickRow(0); // the row that is already current, chosen again
    ASSERT_TRUE(waitUntil([&] { return memo() == expected; }));
    EXPECT_EQ(service.requestCount(LyricTestService::lrcPath(1)), 1) << "no second download";

    // Down moves from row 0 to row 1, the other singer's song.
    QTest::keyClick(form->ListBox1, Qt::Key_Down); // the keys choose too
    ASSERT_TRUE(waitUntil([&] { return memo().contains(QStringLiteral("另一首")); }));
}

// A box the program filled follows each later choice; what the user typed stays.
TEST_F(Retrieval, BoxesFilledByTheProgramFollowEachChoice) {
    service.addSong("同名歌", "丁队", utf8ToGbk("[ti:同名歌][ar:丁队][00:01.00]丁队唱\n"));
    service.addSong("同名歌", "甲队", utf8ToGbk("[ti:同名歌][ar:甲队][00:01.00]甲队唱\n"));
    service.addSong("同名歌", "无名", utf8ToGbk("[00:01.00]没有标记\n"));
    listResults(QStringLiteral("同名歌"));
    // Null and empty strings differ here: a null typedSinger or proposed skips that step, while an
    // empty singer is a real expectation that the box is blank.
    struct Row {
        const char* name;
        int row;
        QString typedSinger;   ///< typed into the singer box before the choice; null: nothing
        QString singer;        ///< the singer box after the choice
        QString proposed = {}; ///< the name the save then proposes; null: not looked at
    };
    const Row rows[] = {
        {"an empty box is filled", 0, QString(), QStringLiteral("丁队")},
        {"filled again by the next choice", 1, QString(), QStringLiteral("甲队"),
         QStringLiteral("甲队-同名歌.lrc")},
        {"emptied when the tags have none", 2, QString(), QString()},
        {"filled again after it was emptied", 0, QString(), QStringLiteral("丁队")},
        {"what the user typed stays", 1, QStringLiteral("x"), QStringLiteral("丁队x")},
    };
    // The rows build on one another, since the boxes keep what the row before left: the last one
    // types x after the 丁队 filled in by the fourth, giving 丁队x, which the choice of 甲队 must not
    // replace.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.typedSinger.isNull()) {
            form->Edit2->setFocus();
            // Puts the cursor at the end with nothing selected, so the typed text is added to the
            // name and does not replace it.
            form->Edit2->end(false);
            QTest::keyClicks(form->Edit2, r.typedSinger);
        }
        const QString before = memo();
        clickRow(r.row);
        // Waiting for a mere change is enough because no two neighbouring rows choose the same
        // song.
        ASSERT_TRUE(waitUntil([&] { return memo() != before; }));
        EXPECT_EQ(form->Edit2->text(), r.singer);
        EXPECT_EQ(form->Edit1->text(), QStringLiteral("同名歌")) << "the song as searched";
        if (!r.proposed.isNull()) {
            QString proposed;
            save([&](QFileDialog* dialog) { proposed = nameBox(dialog)->text(); });
            EXPECT_EQ(proposed, r.proposed);
        }
    }
}

TEST_F(Retrieval, FailedDownloadsShowDownloadFailed) {
    service.addSong("Moon", "Hill", "x", LyricTestService::LrcFault::NotFound);
    service.addSong("Moon", "Hill", gbkLrc, LyricTestService::LrcFault::CutOff);
    listResults(QStringLiteral("Moon"));
    for (int row : {0, 1}) {
        SCOPED_TRACE(row);
        // Both rows end in the same message, so the memo is reset each time; without that, the
        // second row could pass on the message left by the first.
        form->Memo1->setPlainText(QStringLiteral("before"));
        clickRow(row);
        ASSERT_TRUE(waitUntil([&] { return memo() != QStringLiteral("before"); }));
        EXPECT_EQ(memo(), QStringLiteral("下载失败"));
        EXPECT_FALSE(QFile::exists(path(QString::number(row) + ".lrc")))
            << "nothing partial is left";
    }
}

TEST_F(Retrieval, Utf8LyricsShowCorrectly) {
    // The first song begins with a UTF-8 byte order mark, which must not show up in the memo; the
    // second has none, so its encoding has to be found from the text itself.
    service.addSong("Moon", "Hill", "\xEF\xBB\xBF[ar:山歌]\n[00:01.00]月光 ♪ 🎵\n");
    service.addSong("Moon", "Hill", "[00:02.00]没有标记的 UTF-8\n");
    listResults(QStringLiteral("Moon"));
    clickRow(0);
    ASSERT_TRUE(waitUntil([&] { return memo().startsWith(QStringLiteral("[00:00.00]")); }));
    EXPECT_EQ(memo(), QStringLiteral("[00:00.00]山歌-\n[00:01.00]月光 ♪ 🎵")) << "no ti: tag";
    QTest::keyClick(form->ListBox1, Qt::Key_Down);
    ASSERT_TRUE(waitUntil([&] { return memo().contains(QStringLiteral("没有标记")); }));
}

TEST_F(Retrieval, SaveWritesTheMemoAsGbkWithCrLf) {
    form->Edit1->setText(QStringLiteral("月光"));
    form->Edit2->setText(QStringLiteral("山歌"));
    form->Memo1->setPlainText(QStringLiteral("[00:00.00]山歌-月光\n[00:01.00]第一句 🎵"));
    QString proposed;
    saveAs(path(QStringLiteral("mine")), &proposed);
    EXPECT_EQ(proposed, QStringLiteral("山歌-月光.lrc"));
    // The note sign has no GBK code. The expected bytes come from the same conversion, so this
    // checks that the save uses it, not what the sign turns into.
    EXPECT_EQ(fileBytes("mine"),
              QByteArray::fromStdString(utf8ToGbk("[00:00.00]山歌-月光\r\n[00:01.00]第一句 🎵")))
        << "saved as typed, no extension added";

    // Replacing a file asks nothing; a failed download's message is saved as it reads.
    form->Memo1->setPlainText(QStringLiteral("下载失败"));
    saveAs(path(QStringLiteral("mine")));
    EXPECT_EQ(fileBytes("mine"), QByteArray::fromStdString(utf8ToGbk("下载失败")));
}

// The file a save replaces goes to the desktop trash first; when the trash cannot take
// it, nothing is saved and the old file stays as it was.
TEST_F(Retrieval, SaveOverAFilePutsTheOldOneInTheTrashFirst) {
    const QString trash = data.path() + QStringLiteral("/Trash");
    struct Row {
        const char* name;
        bool trashRefuses;
    };
    for (const Row& r : {Row{"the trash takes it", false}, Row{"the trash refuses it", true}}) {
        SCOPED_TRACE(r.name);
        // The row before may have left a folder or a plain file under this name; the first call
        // removes the one, the second the other.
        QDir(trash).removeRecursively();
        QFile::remove(trash);
        if (r.trashRefuses) {
            QFile plain(trash); // a file where the trash's folder would be
            ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        }
        QFile old(path(QStringLiteral("外婆-摇篮曲.lrc")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("[00:01.00]old");
        old.close();

        form->Memo1->clear(); // the stray save of an empty memo
        QString report;
        // The answer is arranged before the save, which brings up the box while it is still under
        // way.
        if (r.trashRefuses)
            answerNextBox(QMessageBox::Ok, &report);
        saveAs(QStringLiteral("外婆-摇篮曲.lrc"));
        if (r.trashRefuses) {
            EXPECT_EQ(fileBytes(QStringLiteral("外婆-摇篮曲.lrc")), QByteArray("[00:01.00]old"));
            EXPECT_EQ(report,
                      QStringLiteral("无法保存歌词文件 %1：无法把原有的文件移到回收站，它仍在原处.")
                          .arg(path(QStringLiteral("外婆-摇篮曲.lrc"))));
        } else {
            // An empty memo saves as an empty file; had the file been missing, fileBytes would
            // have given its marker.
            EXPECT_EQ(fileBytes(QStringLiteral("外婆-摇篮曲.lrc")), QByteArray());
            QFile trashed(trash + QStringLiteral("/files/外婆-摇篮曲.lrc"));
            ASSERT_TRUE(trashed.open(QIODevice::ReadOnly)) << "in the trash";
            EXPECT_EQ(trashed.readAll(), QByteArray("[00:01.00]old"));
            // The desktop trash keeps two entries for a file: the file itself under files, and
            // under info a record with the .trashinfo ending.
            EXPECT_TRUE(QFile::exists(trash + QStringLiteral("/info/外婆-摇篮曲.lrc.trashinfo")));
        }
        // Hidden files are listed too, so a leftover temporary or backup copy would show up,
        // whether the save went through or was refused.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("外婆-摇篮曲.lrc")})
            << "nothing beside it";
    }
}

} // namespace
} // namespace yuesheng::test
