/*
 * Shows an information box and a Yes/No question, converting their GBK text for Qt. ShowInfo hands
 * its box to the GUI thread when called from elsewhere, while AskYesNo runs a local event loop in
 * its caller. Without an application object neither shows anything.
 */
#include "platform/message_boxes.h"

#include "platform/codec.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

namespace yuesheng {

namespace {
const QString caption = QStringLiteral("\u63D0\u793A"); // 提示

void showInfoHere(const QString& text) {
    QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.exec();
}
} // namespace

void ShowInfo(const std::string& text) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return; // no box can be shown; not reported
    const QString message = fromGbk(text);
    // A blocking queued call to the caller's own thread would deadlock, so the GUI thread shows
    // the box directly. Other threads need the GUI thread to be processing events, not waiting for
    // them.
    if (QThread::currentThread() == app->thread()) {
        showInfoHere(message);
        return;
    }
    QMetaObject::invokeMethod(app, [message] { showInfoHere(message); },
                              Qt::BlockingQueuedConnection);
}

bool AskYesNo(const std::string& text) {
    if (QCoreApplication::instance() == nullptr)
        return false;
    QMessageBox box(QMessageBox::Question, caption, fromGbk(text),
                    QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    // Shown without modality: the main window stays enabled while the question waits.
    box.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    QObject::connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
    box.show();
    loop.exec();
    // Closing the box without choosing Yes counts as No.
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

} // namespace yuesheng
