#include "app/program_text.h"

#include <QLineEdit>

namespace yuesheng {

ProgramText::ProgramText(QLineEdit* box) : QObject(box), m_box(box) {
    // Only the user's edits: setText does not tell.
    connect(box, &QLineEdit::textEdited, this, [this] { m_filled = false; });
}

void ProgramText::fill(const QString& text) {
    m_box->setText(text);
    m_text = text;
    m_filled = true;
}

bool ProgramText::holds() const {
    return m_filled && m_box->text() == m_text;
}

} // namespace yuesheng
