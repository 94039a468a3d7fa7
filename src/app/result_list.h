#pragma once
#include <QListWidget>

namespace yuesheng {

/// The result list. It tells when the user chooses a row: a click on a row (also on the
/// row that is already current) or a key that moves the current row. The focus entering
/// the list, and changes made by the program, choose nothing.
class ResultList : public QListWidget {
    Q_OBJECT
  public:
    explicit ResultList(QWidget* parent = nullptr);

  signals:
    /// The user chose the current row. Emitted while the event that chose it is handled.
    void chosen();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    // Set while an event of the user's is handled, taken by the first change of the
    // current row it makes, so that handlers the choice runs see it clear.
    bool m_byUser = false;
    // The current row when the mouse was last pressed: a click on it chooses it again.
    int m_rowBeforePress = -1;
};

} // namespace yuesheng
