/*
 * Covers the points where GBK byte strings meet the desktop: message boxes, the conversion to and
 * from Qt strings, and the opening of files and addresses. A message box holds up its caller while
 * an event loop runs on the GUI thread, so each box test sets up a timer first, and the timer
 * finds the box through openBox, notes its state and clicks a button. The captured values are
 * checked only after the box is closed.
 */
#include "core/search.h"
#include "core/text_codec.h"
#include "platform/codec.h"
#include "platform/message_boxes.h"
#include "platform/shell_open.h"
#include "support/no_desktop.h"
#include "support/wait.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace yuesheng {
namespace {

// Null when no box is open, since value(0) on an empty list gives a default value instead of
// failing.
QMessageBox* openBox() {
    return test::openMessageBoxes().value(0);
}

TEST(MessageBoxes, AskYesNoAnswersAndLeavesTheWindowUsable) {
    QWidget window;
    window.show();
    struct Row {
        const char* name;
        QMessageBox::StandardButton press;
        bool expected;
    };
    for (const Row& r : {Row{"yes", QMessageBox::Yes, true}, Row{"no", QMessageBox::No, false}}) {
        SCOPED_TRACE(r.name);
        bool enabledMeanwhile = false, ticked = false;
        QString caption, text;
        // Queued before AskYesNo because that call returns only after an answer. The timer runs
        // inside the box's event loop, and the locals it captures by reference are still alive
        // there.
        QTimer::singleShot(0, [&] {
            test::waitUntil([] { return openBox() != nullptr; });
            QMessageBox* box = openBox();
            caption = box->windowTitle();
            text = box->text();
            // The question must not block the window: it stays enabled and no modal widget is
            // active while the box is open.
            enabledMeanwhile = window.isEnabled() && !QApplication::activeModalWidget();
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Yes));
            // A second timer can fire only if events are still handled while the box is open,
            // which is how ticked proves it.
            QTimer::singleShot(0, [&] { ticked = true; });
            test::waitUntil([&] { return ticked; }); // the loop runs inside the box
            box->button(r.press)->click();
        });
        EXPECT_EQ(AskYesNo(std::string(message::reuseQuestion)), r.expected);
        EXPECT_EQ(caption, QStringLiteral("提示"));
        EXPECT_EQ(text, QStringLiteral("存在该歌词，是否重新下载?"));
        EXPECT_TRUE(enabledMeanwhile);
        EXPECT_TRUE(ticked);
    }
}

TEST(MessageBoxes, ShowInfoFromAWorkerThreadWaitsForTheBox) {
    // Written by the worker and read on the GUI thread, so it has to be atomic.
    std::atomic<bool> returned{false};
    QString text, caption;
    // Both start with the value that fails the checks below, so a timer that never saw a box
    // cannot let the test pass.
    bool onTop = false, returnedWhileOpen = true;
    // The box runs its own loop on the GUI thread: answer it from a timer inside that loop.
    QTimer answer;
    // Runs every 20 ms, and a tick before the worker's box has appeared does nothing.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        QMessageBox* box = openBox();
        if (box == nullptr)
            return;
        // Stopped before the click, so that no later tick handles the same box again.
        answer.stop();
        text = box->text();
        caption = box->windowTitle();
        onTop = box->windowFlags() & Qt::WindowStaysOnTopHint;
        // Read before the click: once the box is closed the worker may set the flag at any moment.
        returnedWhileOpen = returned.load();
        box->button(QMessageBox::Ok)->click();
    });
    answer.start(20);
    std::thread worker([&] {
        ShowInfo(utf8ToGbk("下载完毕"));
        returned = true;
    });
    // The GUI thread has to keep handling events here, because the box is shown and answered on
    // it. Joining the worker first would block both threads for good.
    ASSERT_TRUE(test::waitUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(text, QStringLiteral("下载完毕"));
    EXPECT_EQ(caption, QStringLiteral("提示"));
    EXPECT_TRUE(onTop);
    EXPECT_FALSE(returnedWhileOpen) << "the worker waits until the box is closed";
}

TEST(Codec, ConstantsAreTheGbkOfTheirTexts) {
    struct Row {
        std::string_view constant;
        const char* utf8;
    };
    // Width matters in these texts: the colon of reasonSeparator is the full-width one, while
    // titlePrefix ends in an ASCII colon and reuseQuestion in an ASCII question mark. A constant
    // with the wrong one would fail the byte comparison.
    const Row rows[] = {
        {message::failedFetch, "无法获得歌词，可能是网络不通"},
        {message::nothingFound, "没有找到歌词"},
        {message::noSuchLyrics, "没有找到该歌词"},
        {message::downloadFailed, "下载失败"},
        {message::reuseQuestion, "存在该歌词，是否重新下载?"},
        {message::cannotOpenLyricsFile, "无法打开歌词文件"},
        {message::cannotReadLyricsFile, "无法读取歌词文件"},
        {message::cannotLoadLyricsFile, "无法载入歌词文件"},
        {message::cannotSaveLyricsFile, "无法保存歌词文件"},
        {message::fileLargerThan, "文件大于"},
        {message::reasonSeparator, "："},
        {message::cannotStartDownload, "无法开始下载"},
        {message::unknownError, "未知错误"},
        {marker::nothingFoundValue, "再试一次"},
        {marker::titleLink, "搜索 \""},
        {marker::lrcLink, "LRC歌词下载"},
        {marker::titlePrefix, "下载:"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.utf8);
        // Checked in both directions, so a wrong byte shows up whether the constant is compared as
        // GBK or displayed as text.
        EXPECT_EQ(r.constant, utf8ToGbk(r.utf8));
        EXPECT_EQ(fromGbk(r.constant), QString::fromUtf8(r.utf8));
    }
    // A character outside GBK survives the round trip; invalid GBK becomes U+FFFD.
    const QString emoji = QStringLiteral("歌\U0001F3B5");
    EXPECT_EQ(fromGbk(toGbk(emoji)), emoji);
    EXPECT_EQ(fromGbk("a\xFF"), QStringLiteral("a\uFFFD"));
}

TEST(ShellOpen, RefusesWhatCannotBeOpened) {
    QTemporaryDir dir;
    const std::string existing =
        (dir.path() + QStringLiteral("/notes.yuesheng-unknown")).toStdString();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything tries to open it.
    std::ofstream(existing) << "no program opens this";
    const test::NoDesktopSession noDesktop; // so the opener finds no program for either

    struct Row {
        const char* name;
        std::string target, parameters;
    };
    // An opener that took --help as an option could print its help and report success, so false in
    // that row shows that it was treated as a target.
    const Row rows[] = {
        {"empty", "", ""},
        {"missing file", "/nonexistent/file.txt", ""},
        {"a target never reads as an option", "--help", ""},
        {"the opener finds no program for the file", existing, ""},
        {"the opener finds no program for the address", "http://127.0.0.1:1/", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(ShellOpen(r.target, r.parameters));
    }
    EXPECT_EQ(openBox(), nullptr) << "shows nothing of its own";
}

} // namespace
} // namespace yuesheng
