#pragma once
// A real window against the test lyrics service, with its lyrics files in a
// temporary directory.

#include "app/Unit_main.h"
#include "support/lyric_test_service.h"
#include "support/wait.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

namespace yuesheng::test {

class WindowTest : public ::testing::Test {
  protected:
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

    QString memo() const { return form->Memo1->toPlainText(); }

    /// Presses the save button and types file (a full path) into the dialog's name
    /// box, as a user does; proposed gets the name the dialog offered.
    void saveAs(const QString& file, QString* proposed = nullptr) {
        QTimer::singleShot(0, form.get(), [this, file, proposed] {
            waitUntil([&] { return form->SaveDialog1->isVisible(); });
            if (proposed)
                *proposed = form->SaveDialog1->selectedFiles().value(0).section(u'/', -1);
            form->SaveDialog1->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(file);
            static_cast<QDialog*>(form->SaveDialog1)->accept();
        });
        form->Button2->click();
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

    LyricTestService service;
    QTemporaryDir dir;
    std::unique_ptr<TForm_main> form;
};

} // namespace yuesheng::test
