#include "app/Unit_main.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>

namespace yuesheng {
namespace {

// UTF-8, so that a failure prints readable text.
std::vector<std::string> utf8(const QStringList& lines) {
    std::vector<std::string> out;
    for (const QString& line : lines)
        out.push_back(line.toStdString());
    return out;
}

// The memo's own lines (its blocks), not its wrapped pieces.
QStringList memoLines(const QPlainTextEdit& memo) {
    QStringList lines;
    for (QTextBlock b = memo.document()->begin(); b.isValid(); b = b.next())
        lines << b.text();
    return lines;
}

TEST(Zlkc, NormalisesTheMemoAndFillsEmptyBoxes) {
    // Wider than the memo, so it wraps on screen; it is still one line of the text.
    QString longLine = QStringLiteral("[00:09.00]");
    for (int i = 0; i < 40; ++i)
        longLine += QStringLiteral("long words ");

    struct Row {
        const char* name;
        QString text;
        QString song;
        QString singer;
        QStringList lines;
        QString songAfter;
        QString singerAfter;
    };
    const Row rows[] = {
        {"GBK text, characters outside GBK, a wrapped line",
         // 乕 has '[' as its second GBK byte; U+1F600 and U+00A0 are not in GBK.
         QStringLiteral("[ti:\u6674\u5929][ar:\u6B4C\u624B]\n\n[00:01.00]\u4E55\u82B1"
                        "[00:02.00]smile \U0001F600\u00A0!\nplain\n") +
             longLine,
         "",
         "",
         {QStringLiteral("[00:00.00]\u6B4C\u624B-\u6674\u5929"),
          QStringLiteral("[00:01.00]\u4E55\u82B1"),
          QStringLiteral("[00:02.00]smile \U0001F600\u00A0!"), longLine},
         QStringLiteral("\u6674\u5929"),
         QStringLiteral("\u6B4C\u624B")},
        {"a box that holds text keeps it",
         "[ti:Song]\r\n[ar:Singer]\r\n[00:01.00]x",
         QStringLiteral("\u6211\u7684\u6B4C"),
         "",
         {"[00:00.00]Singer-Song", "[00:01.00]x"},
         QStringLiteral("\u6211\u7684\u6B4C"),
         "Singer"},
    };

    QTemporaryDir dir;
    TForm_main form({"127.0.0.1:1", "/nonexistent/site", dir.path() + "/"});
    form.show();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        form.Memo1->setPlainText(row.text);
        form.Edit1->setText(row.song);
        form.Edit2->setText(row.singer);
        form.zlkc();
        EXPECT_EQ(utf8(memoLines(*form.Memo1)), utf8(row.lines));
        EXPECT_EQ(form.Edit1->text().toStdString(), row.songAfter.toStdString());
        EXPECT_EQ(form.Edit2->text().toStdString(), row.singerAfter.toStdString());
    }
}

} // namespace
} // namespace yuesheng
