// The lyrics: choosing a result, normalising the memo's text, saving it.
#include "app/Unit_main.h"

#include "core/lrc_normalise.h"
#include "platform/codec.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>

namespace yuesheng {

void TForm_main::zlkc() {
    // The text's own lines, not the wrapped pieces. The raw text, unlike toPlainText(),
    // keeps no-break spaces; its line and paragraph separators are the line ends.
    QString text = Memo1->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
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

void TForm_main::ListBox1Click() {}

void TForm_main::Button2Click() {}

} // namespace yuesheng
