#pragma once
// Tells the text the program put into a line edit box from the text the user typed.

#include <QObject>
#include <QString>

class QLineEdit;

namespace yuesheng {

/// Watches one box, whose child it is. GUI thread only.
class ProgramText : public QObject {
  public:
    explicit ProgramText(QLineEdit* box);

    /// Sets the box's text as the program's.
    void fill(const QString& text);
    /// Whether the box holds the program's text: what fill() put there, neither edited
    /// by the user since nor replaced by anyone else.
    bool holds() const;

  private:
    QLineEdit* m_box;
    QString m_text;
    bool m_filled = false;
};

} // namespace yuesheng
