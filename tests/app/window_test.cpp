/*
 * Builds the main form with no lyrics service behind it and checks its layout, its start state and
 * what it leaves alone when no search is started. Each test makes its temporary directory before
 * the form, so the form is destroyed before the directory is removed. Showing, focus and painting
 * go through the event loop, so a test waits for them with waitUntil before it reads the form.
 * Results and SearchPending live outside the form and are checked beside its controls.
 */
#include "app/Unit_main.h"
#include "app/click_label.h"
#include "platform/WebBrowser1.h"
#include "support/no_desktop.h"
#include "support/wait.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace yuesheng {
namespace {

// Fills FormSettings by position: host, site, lyrics directory. The directory ends in a slash, as
// it does in the window fixture.
FormSettings settingsIn(const QTemporaryDir& dir, std::string site = "/nonexistent/site") {
    return {"127.0.0.1:1", std::move(site), dir.path() + "/"};
}

TEST(Window, LayoutAndStartState) {
    QTemporaryDir dir;
    TForm_main form(settingsIn(dir));
    form.show();
    // Focus arrives through the event loop after show(), so it has to be waited for along with
    // visibility.
    ASSERT_TRUE(test::waitUntil([&] { return form.isVisible() && form.Edit1->hasFocus(); }));

    EXPECT_EQ(form.windowTitle(), QStringLiteral("悦声捕手"));
    // The frame geometry includes any title bar and border, so this is the outer size and not the
    // client area.
    EXPECT_EQ(form.frameGeometry().size(), QSize(696, 492));
    EXPECT_EQ(form.font().pixelSize(), 16);

    struct Row {
        const char* name;
        QWidget* control;
        QRect geometry;
    };
    // Geometry is relative to each control's parent. Panel1 has no area, and the browser starts 33
    // pixels above its parent's top edge.
    const Row rows[] = {
        {"Edit1", form.Edit1, {137, 27, 221, 24}},     {"Edit2", form.Edit2, {137, 68, 224, 24}},
        {"Button1", form.Button1, {127, 128, 90, 44}}, {"Button2", form.Button2, {258, 126, 90, 44}},
        {"Memo1", form.Memo1, {17, 202, 642, 220}},    {"Panel1", form.Panel1, {24, 104, 0, 0}},
        {"browser", form.KezWebBrowser1, {7, -33, 300, 150}},
        {"ListBox1", form.ListBox1, {379, 30, 274, 154}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.control->geometry(), r.geometry);
    }
    struct LabelRow {
        QLabel* label;
        QPoint at;
        const char* caption;
    };
    const LabelRow labels[] = {{form.Label1, {50, 29}, "歌曲名："},
                               {form.Label2, {49, 74}, "歌手名："},
                               {form.Label3, {490, 8}, "搜索到结果"},
                               {form.Label4, {105, 435}, "做软件，找岚石！"},
                               {form.Label5, {324, 435}, "下载更多的免费软件"}};
    // Only position and text are compared, so a label whose size follows the font's metrics does
    // not fail here.
    for (const LabelRow& l : labels) {
        SCOPED_TRACE(l.caption);
        EXPECT_EQ(l.label->pos(), l.at);
        EXPECT_EQ(l.label->text(), QString::fromUtf8(l.caption));
    }
    EXPECT_EQ(form.Button1->text(), QStringLiteral("在线搜索"));
    EXPECT_EQ(form.Button2->text(), QStringLiteral("保存歌词"));
    EXPECT_FALSE(form.Button1->isDefault() || form.Button1->autoDefault());
    EXPECT_FALSE(form.Button2->isDefault() || form.Button2->autoDefault());
    EXPECT_TRUE(form.Label4->font().bold());
    EXPECT_TRUE(form.Label5->font().underline());
    EXPECT_EQ(form.Label5->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(form.Memo1->isReadOnly());
    EXPECT_EQ(form.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(form.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(form.ListBox1->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(form.ListBox1->isSortingEnabled());
    EXPECT_EQ(form.Timer1->interval(), 100);

    // Start state: everything empty, no search, the focus in the song box.
    EXPECT_TRUE(form.Edit1->text().isEmpty() && form.Edit2->text().isEmpty());
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    EXPECT_EQ(form.ListBox1->count(), 0);
    // A value left behind by an earlier window in the same process would show up here unless a new
    // form clears it.
    EXPECT_TRUE(Results.empty());
    EXPECT_FALSE(SearchPending);
    EXPECT_FALSE(form.Timer1->isActive());

    // The tab order: song, singer, search, save, memo, list.
    QWidget* expected[] = {form.Edit2, form.Button1, form.Button2, form.Memo1, form.ListBox1};
    QWidget* w = form.Edit1;
    for (QWidget* next : expected) {
        w = w->nextInFocusChain();
        // The focus chain also holds widgets that Tab skips, so those are passed over. The chain
        // is a ring and Edit1 itself takes focus, so the loop ends even if no other control
        // qualifies.
        while (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(&form))
            w = w->nextInFocusChain();
        EXPECT_EQ(w, next);
    }
}

TEST(Window, BlankPageTitleChangeStartsNothing) {
    QTemporaryDir dir;
    TForm_main form(settingsIn(dir));
    // The browser's page is made once the window has painted.
    form.show();
    int titles = 0;
    QObject::connect(form.KezWebBrowser1, &TKezWebBrowser::OnTitleChange, [&] { ++titles; });
    // Without this wait the checks below would pass before the page had reported its title, and
    // prove nothing.
    ASSERT_TRUE(test::waitUntil([&] { return titles > 0; }));
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_FALSE(SearchPending);
    EXPECT_EQ(form.KezWebBrowser1->url().toString(), QStringLiteral("about:blank"));
}

TEST(Window, ResizingMovesNothingAndLinkFailureChangesNothing) {
    QTemporaryDir dir;
    // The site is a file that exists, so the opener is asked, and finds no program for it.
    const QString site = dir.path() + QStringLiteral("/site.yuesheng-unknown");
    QFile siteFile(site);
    ASSERT_TRUE(siteFile.open(QIODevice::WriteOnly));
    siteFile.close();
    // Made before the form, so it stays in force until the form is gone.
    const test::NoDesktopSession noDesktop;
    TForm_main form(settingsIn(dir, site.toStdString()));
    form.show();
    ASSERT_TRUE(test::waitUntil([&] { return form.isVisible(); }));
    const QRect memo = form.Memo1->geometry(), list = form.ListBox1->geometry();
    form.resize(1200, 900);
    // Lets events queued by the resize run, so that a control that did move would be caught.
    QCoreApplication::processEvents();
    EXPECT_EQ(form.Memo1->geometry(), memo);
    EXPECT_EQ(form.ListBox1->geometry(), list);
    EXPECT_EQ(form.Panel1->size(), QSize(0, 0));

    form.Memo1->setPlainText(QStringLiteral("kept"));
    form.Label5Click();
    QCoreApplication::processEvents();
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("kept"));
    // A message box would be a visible top-level widget besides the form; hidden ones may exist.
    for (QWidget* top : QApplication::topLevelWidgets())
        EXPECT_TRUE(top == &form || !top->isVisible()) << "no box is shown";
}

} // namespace
} // namespace yuesheng
