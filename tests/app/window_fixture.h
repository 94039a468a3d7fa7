#pragma once
// A real window against the test lyrics service, with its lyrics files in a
// temporary directory and XDG_DATA_HOME (so the desktop trash) in another.

#include "app/Unit_main.h"
#include "support/lyric_test_service.h"
#include "support/scoped_env.h"
#include "support/wait.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace yuesheng::test {

class WindowTest : public ::testing::Test {
  protected:
    ~WindowTest() override { form.reset(); }

    void SetUp() override { open(service.host()); }

    void open(const std::string& host) {
        form.reset();
        form = std::make_unique<TForm_main>(FormSettings{host, "/nonexistent", dir.path() + "/"});
        form->show();
    }

    QString path(const QString& name) const { return dir.path() + "/" + name; }

    void search(const QString& song, const QString& singer) {
        form->Edit1->setText(song);
        form->Edit2->setText(singer);
        form->Button1->click();
    }

    /// The search has ended its poll: Timer1 is off and nothing is pending.
    bool pollEnded() const { return !form->Timer1->isActive() && !SearchPending; }

    /// Searches and waits until the poll has ended with a list.
    void listResults(const QString& song, const QString& singer = QString()) {
        search(song, singer);
        ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() > 0 && pollEnded(); }));
    }

    QString memo() const { return form->Memo1->toPlainText(); }

    /// Presses the save button; inDialog runs once the dialog shows, and closes it (when it
    /// does not, as after a failed assertion, the dialog is cancelled).
    void save(const std::function<void(QFileDialog*)>& inDialog) {
        QTimer::singleShot(0, form.get(), [this, inDialog] {
            waitUntil([&] { return form->SaveDialog1 && form->SaveDialog1->isVisible(); });
            inDialog(form->SaveDialog1);
            if (form->SaveDialog1->isVisible())
                static_cast<QDialog*>(form->SaveDialog1)->reject();
        });
        form->Button2->click();
    }

    static QLineEdit* nameBox(QFileDialog* dialog) {
        return dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    }

    /// Presses the save button and types file (a full path, or a name in the dialog's
    /// directory) into the dialog's name box, as a user does; proposed gets the name the
    /// dialog offered, directory the directory it opened in.
    void saveAs(const QString& file, QString* proposed = nullptr, QString* directory = nullptr) {
        save([=](QFileDialog* dialog) {
            if (proposed)
                *proposed = dialog->selectedFiles().value(0).section(u'/', -1);
            if (directory)
                *directory = dialog->directory().absolutePath();
            nameBox(dialog)->setText(file);
            static_cast<QDialog*>(dialog)->accept();
        });
    }

    /// Clicks a row of the result list, as the user does (scrolled into view first).
    /// Returns when the choice's handler has, that is after its download.
    void clickRow(int row) {
        QListWidgetItem* item = form->ListBox1->item(row);
        ASSERT_NE(item, nullptr);
        form->ListBox1->scrollToItem(item);
        const QRect r = form->ListBox1->visualItemRect(item);
        QTest::mouseClick(form->ListBox1->viewport(), Qt::LeftButton, {}, r.center());
    }

    /// Answers the next message box that opens by pressing button; returns at once.
    void answerNextBox(QMessageBox::StandardButton button, QString* text = nullptr) {
        auto* timer = new QTimer(form.get());
        QObject::connect(timer, &QTimer::timeout, [timer, button, text] {
            const QList<QMessageBox*> boxes = openMessageBoxes();
            if (boxes.isEmpty())
                return;
            if (text)
                *text = boxes.first()->text();
            timer->deleteLater();
            boxes.first()->button(button)->click();
        });
        timer->start(20);
    }

    QTemporaryDir data; ///< XDG_DATA_HOME while the test runs
    ScopedEnv dataHome{"XDG_DATA_HOME", QFile::encodeName(data.path()).toStdString()};
    LyricTestService service;
    QTemporaryDir dir;
    std::unique_ptr<TForm_main> form;
};

} // namespace yuesheng::test
