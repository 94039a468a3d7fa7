#pragma once
#include <QListWidget>

#include <functional>

namespace yuesheng {

/// The result list. It tells when the user chooses a row: a click on a row (also on the
/// row that is already current) or a key that moves the current row. The focus entering
/// the list, and changes made by the program, choose nothing.
class ResultList : public QListWidget {
    Q_OBJECT
  public:
    explicit ResultList(QWidget* parent = nullptr);

  signals:
    /// The user chose the current row. Emitted while the event that chose it is handled,
    /// once the list has done with it (the current row and the highlight are the chosen).
    void chosen();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    /// Runs the list's own handling of a user's event, then tells of the choice it made.
    void handleAsUser(const std::function<void()>& handle);

    // Set while an event of the user's is handled, taken by the first change of the
    // current row it makes, so that handlers the choice runs see it clear.
    bool m_byUser = false;
    // That change was made: the choice is told once the event is handled.
    bool m_chosen = false;
    // The current row when the mouse was last pressed: a click on it chooses it again.
    int m_rowBeforePress = -1;
};

} // namespace yuesheng
