#include "window_fixture.h"

#include "core/text_codec.h"

#include <QFile>

namespace yuesheng::test {
namespace {

class Offset : public WindowTest {};

// A saved file whose [offset:] tag runs together with the first time tag, as some tools
// write it: reused, it is shown with the offset applied, and what is saved then keeps
// every lyric with its corrected time, so a later reuse shows the same times again.
TEST_F(Offset, SavedFileWithOffsetShownAndSavedWithItsTiming) {
    const QString saved = path(QStringLiteral("山歌-月光.lrc"));
    {
        QFile f(saved);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(utf8ToGbk("[ti:月光][ar:山歌][offset:+500][00:01.00]第一句\r\n"
                          "[00:03.20][01:00.05]第二句\r\n")
                    .c_str());
    }
    const QString lines = QStringLiteral("[00:00.50]第一句\n[00:02.70][00:59.55]第二句");

    answerNextBox(QMessageBox::No); // no new download: the saved file is shown
    search(QStringLiteral("月光"), QStringLiteral("山歌"));
    EXPECT_EQ(memo(), QStringLiteral("[00:00.00]山歌-月光\n") + lines);

    saveAs(saved); // over the reused file, under the name it was found by
    QFile f(saved);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(),
              QByteArray::fromStdString(utf8ToGbk("[00:00.00]山歌-月光\r\n[00:00.50]第一句\r\n"
                                                  "[00:02.70][00:59.55]第二句")));
    f.close();

    // The saved text has no offset tag left to apply twice; its heading is a timed line
    // now, under a new one.
    answerNextBox(QMessageBox::No);
    search(QStringLiteral("月光"), QStringLiteral("山歌"));
    EXPECT_EQ(memo(), QStringLiteral("[00:00.00]-\n[00:00.00]山歌-月光\n") + lines);
}

} // namespace
} // namespace yuesheng::test
