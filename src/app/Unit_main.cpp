#include "app/Unit_main.h"

#include "app/click_label.h"
#include "app/program_text.h"
#include "app/result_list.h"
#include "app/window_accessible.h"
#include "core/error_text.h"
#include "core/lyric_files.h"
#include "core/search.h"
#include "platform/WebBrowser1.h"
#include "platform/codec.h"
#include "platform/kezDownFile.h"
#include "platform/lyrics_directory.h"
#include "platform/lyrics_file_io.h"
#include "platform/shell_open.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTimer>
#include <exception>

namespace yuesheng {

Flrcs Results;
bool SearchPending = false;

namespace {

constexpr QSize outerSize(696, 492);

// Every item of the result list is 16 pixels high.
class FixedHeightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), 16};
    }
};

QFont windowFont() {
    QFont font;
    // 宋体 where it is installed; the set-up installs a CJK face as the fallback.
    font.setFamilies({QStringLiteral("\u5B8B\u4F53"), QStringLiteral("SimSun"),
                      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(16);
    return font;
}

// A palette, not a style sheet: the style sheet engine would be set up for two labels.
void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

QLabel* makeLabel(QWidget* parent, const QString& caption, int left, int top) {
    auto* label = new QLabel(caption, parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

} // namespace

FormSettings defaultFormSettings() {
    const QString dir = QString::fromStdString(
        programDirectoryOf(QCoreApplication::applicationFilePath().toStdString()));
    // An installed copy cannot write beside itself: then the per-user data directory.
    return {std::string(defaultServiceHost()), std::string(defaultSiteUrl()), lyricsDirectory(dir)};
}

TForm_main::TForm_main(FormSettings settings, QWidget* parent)
    : QWidget(parent), m_settings(std::move(settings)) {
    createControls();
    FormCreate();
}

// The downloads are children of the window: each is waited for as it goes, so it is
// asked to end first.
TForm_main::~TForm_main() { cancelDownloads(); }

void TForm_main::createControls() {
    setWindowTitle(QStringLiteral("\u60A6\u58F0\u6355\u624B")); // 悦声捕手
    setFont(windowFont());
    resize(outerSize);

    Label1 = makeLabel(this, QStringLiteral("\u6B4C\u66F2\u540D\uFF1A"), 50, 29); // 歌曲名：
    Edit1 = new QLineEdit(this);
    Edit1->setGeometry(137, 27, 221, 24);
    Label2 = makeLabel(this, QStringLiteral("\u6B4C\u624B\u540D\uFF1A"), 49, 74); // 歌手名：
    Edit2 = new QLineEdit(this);
    Edit2->setGeometry(137, 68, 224, 24);
    m_songFill = new ProgramText(Edit1);
    m_singerFill = new ProgramText(Edit2);

    Button1 = new QPushButton(QStringLiteral("\u5728\u7EBF\u641C\u7D22"), this); // 在线搜索
    Button1->setGeometry(127, 128, 90, 44);
    Button2 = new QPushButton(QStringLiteral("\u4FDD\u5B58\u6B4C\u8BCD"), this); // 保存歌词
    Button2->setGeometry(258, 126, 90, 44);
    for (QPushButton* b : {Button1, Button2}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    Memo1 = new QPlainTextEdit(this);
    Memo1->setGeometry(17, 202, 642, 220);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab and Shift+Tab leave the memo along the tab order, as in a native memo.
    Memo1->setTabChangesFocus(true);

    Panel1 = new QWidget(this);
    Panel1->setGeometry(24, 104, 45, 34);
    // The browser engine starts only once the window is on screen (paintEvent).
    KezWebBrowser1 = new TKezWebBrowser(Panel1, PageStart::Later);
    KezWebBrowser1->setGeometry(7, -33, 300, 150);
    KezWebBrowser1->setFocusPolicy(Qt::NoFocus);

    auto* resultList = new ResultList(this);
    ListBox1 = resultList;
    ListBox1->setGeometry(379, 30, 274, 154);
    ListBox1->setSortingEnabled(false);
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox1->setItemDelegate(new FixedHeightDelegate(ListBox1));
    ListBox1->setUniformItemSizes(true);

    Label3 = makeLabel(this, QStringLiteral("\u641C\u7D22\u5230\u7ED3\u679C"), 490, 8); // 搜索到结果
    Label4 = makeLabel(this, QStringLiteral("\u505A\u8F6F\u4EF6\uFF0C\u627E\u5C9A\u77F3\uFF01"), 105,
                       435); // 做软件，找岚石！
    QFont bold = font();
    bold.setBold(true);
    Label4->setFont(bold);
    setTextColour(Label4, Qt::blue);
    Label4->adjustSize();

    Label5 = new ClickLabel(QStringLiteral("\u4E0B\u8F7D\u66F4\u591A\u7684\u514D\u8D39\u8F6F\u4EF6"),
                            this); // 下载更多的免费软件
    QFont underlined = font();
    underlined.setUnderline(true);
    Label5->setFont(underlined);
    setTextColour(Label5, Qt::blue);
    Label5->setCursor(Qt::PointingHandCursor);
    Label5->move(324, 435);
    Label5->adjustSize();

    Timer1 = new QTimer(this);
    Timer1->setInterval(100);
    m_searchBound = new QTimer(this);
    m_searchBound->setSingleShot(true);
    m_searchBound->setInterval(m_settings.searchTimeLimit);

    // SaveDialog1 is made when the lyrics are first saved (createSaveDialog): a file
    // dialog costs as much time and memory as the rest of the window.
    SaveDialog1 = nullptr;

    // What a screen reader says for each control: the name of its label, without the
    // colon. The labels name their controls, and the page's host is not there at all.
    Label1->setBuddy(Edit1);
    Label2->setBuddy(Edit2);
    Label3->setBuddy(ListBox1);
    Edit1->setAccessibleName(QStringLiteral("\u6B4C\u66F2\u540D"));                // 歌曲名
    Edit2->setAccessibleName(QStringLiteral("\u6B4C\u624B\u540D"));                // 歌手名
    ListBox1->setAccessibleName(QStringLiteral("\u641C\u7D22\u5230\u7ED3\u679C")); // 搜索到结果
    Memo1->setAccessibleName(QStringLiteral("\u6B4C\u8BCD"));                      // 歌词
    keepOutOfAccessibilityTree(this, Panel1);

    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Memo1);
    setTabOrder(Memo1, ListBox1);
    Panel1->setFocusPolicy(Qt::NoFocus);
    Edit1->setFocus();

    connect(Button1, &QPushButton::clicked, this, [this] { guarded([this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { guarded([this] { Button2Click(); }); });
    connect(Timer1, &QTimer::timeout, this, [this] { guarded([this] { Timer1Timer(); }); });
    connect(m_searchBound, &QTimer::timeout, this,
            [this] { guarded([this] { searchTimedOut(); }); });
    connect(KezWebBrowser1, &TKezWebBrowser::OnTitleChange, this, [this](const QString& title) {
        guarded([this, title] { KezWebBrowser1TitleChange(title); });
    });
    connect(KezWebBrowser1, &TKezWebBrowser::OnDownloadComplete, this,
            [this] { guarded([this] { KezWebBrowser1DownloadComplete(); }); });
    connect(resultList, &ResultList::chosen, this, [this] { guarded([this] { ListBox1Click(); }); });
    connect(Label5, &ClickLabel::clicked, this, [this] { guarded([this] { Label5Click(); }); });
}

void TForm_main::FormCreate() {
    Panel1->resize(0, Panel1->height());
    Panel1->resize(0, 0);
    Results.clear();
    SearchPending = false;
    KezWebBrowser1->Navigate(fromGbk(blankPage));
}

void TForm_main::loadMemo(const QString& path) { Memo1->setPlainText(loadLyricsText(path)); }

void TForm_main::Label5Click() { ShellOpen(m_settings.siteUrl, std::string()); }

void TForm_main::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_closing = false;
    if (m_centred)
        return;
    m_centred = true;
    // The outer size counts the frame, which is known only once the window is shown.
    QTimer::singleShot(0, this, [this] {
        const QSize frame = frameGeometry().size() - geometry().size();
        resize(outerSize - frame);
        if (const QScreen* s = screen()) {
            QRect outer(QPoint(), outerSize);
            outer.moveCenter(s->availableGeometry().center());
            move(outer.topLeft());
        }
    });
}

// Closing ends every wait for a download at once: the transfers are cancelled (nothing
// partial stays) and the handlers return, so the program can end.
void TForm_main::closeEvent(QCloseEvent* event) {
    m_closing = true;
    cancelDownloads();
    QWidget::closeEvent(event);
}

void TForm_main::cancelDownloads() {
    for (TkezDownFile* download : findChildren<TkezDownFile*>(Qt::FindDirectChildrenOnly))
        download->cancel();
}

void TForm_main::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (m_pageRequested)
        return;
    m_pageRequested = true;
    // After this paint has reached the screen; what was asked of the control meanwhile
    // (the start-up navigation, an early search) runs on the new page.
    QTimer::singleShot(0, this, [this] {
        // The window system has the window (mapped, painted) before the engine starts,
        // which keeps the event loop busy for a while.
        QGuiApplication::sync();
        emit onScreen();
        KezWebBrowser1->createPage();
    });
}

void TForm_main::createSaveDialog() {
    if (SaveDialog1)
        return;
    SaveDialog1 = new QFileDialog(this);
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setNameFilter(QStringLiteral("lrc (*.lrc)"));
    SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite, true);
    SaveDialog1->setDefaultSuffix(QString());
}

void TForm_main::guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        reportHandlerError(QString::fromUtf8(e.what()));
    } catch (...) {
        reportHandlerError(fromGbk(message::unknownError));
    }
}

void reportHandlerError(const QString& message) {
    const std::string title =
        applicationTitle(QCoreApplication::applicationFilePath().toStdString());
    const std::string text = errorReportText(message.toStdString());
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title),
                    QString::fromStdString(text), QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace yuesheng
