#pragma once
// The one window: its controls, its handlers and the state that ties a search to
// its results.

#include "app/busy_cursor.h"
#include "core/page_arrival.h"
#include "core/results.h"

#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;
class QPlainTextEdit;
class QListWidget;
class QTimer;
class QFileDialog;
class QLabel;

namespace yuesheng {

class TKezWebBrowser;
class ClickLabel;
class LocalLyricsService;
class ProgramText;
struct PageReading;

/// Results of the current search; entry i belongs to item i of ListBox1. GUI thread only.
extern Flrcs Results;
/// Set after a search has navigated, cleared at the first title change that follows.
extern bool SearchPending;

/// Where the window finds its service and keeps its lyrics files.
struct FormSettings {
    std::string serviceHost; ///< host[:port] of the lyrics search service
    std::string siteUrl;     ///< the address the link label opens
    QString directory;       ///< the program directory, ending in '/'
    /// The service started beside the window, if any: a search waits for it to listen.
    LocalLyricsService* service = nullptr;
    /// How long a search may take, from the button to the end of its poll; then it
    /// ends as a failed fetch.
    std::chrono::milliseconds searchTimeLimit = std::chrono::seconds(20);
};

/// The settings compiled in, with the directory of the running program.
FormSettings defaultFormSettings();

class TForm_main : public QWidget {
    Q_OBJECT
public:
    explicit TForm_main(FormSettings settings = defaultFormSettings(), QWidget* parent = nullptr);
    ~TForm_main() override;

    // Controls, in the order of the layout table.
    QLabel* Label1;
    QLineEdit* Edit1;
    QLabel* Label2;
    QLineEdit* Edit2;
    QPushButton* Button1;
    QPushButton* Button2;
    QPlainTextEdit* Memo1;
    QWidget* Panel1;
    TKezWebBrowser* KezWebBrowser1;
    QListWidget* ListBox1;
    QLabel* Label3;
    QLabel* Label4;
    ClickLabel* Label5;
    QTimer* Timer1;
    QFileDialog* SaveDialog1;

    const FormSettings& settings() const { return m_settings; }

    void FormCreate();
    void Button1Click();
    /// Appends the results among the page's link-list lines (GBK) to Results and
    /// ListBox1 in step; true when the page shows a title link. The tick reads the lines.
    bool getkc(const std::vector<std::string>& linkLines);
    /// Which boxes zlkc fills from the text's tags.
    enum class FillBoxes {
        Empty,                ///< only those that are empty
        EmptyOrProgramFilled, ///< also those the program filled: a choice in the list
    };
    void zlkc(FillBoxes fill = FillBoxes::Empty);
    void Timer1Timer();
    void Button2Click();
    void KezWebBrowser1TitleChange(const QString& title);
    void KezWebBrowser1DownloadComplete();
    void ListBox1Click();
    void Label5Click();

signals:
    /// Once, when the window has been painted and the window system has it.
    void onScreen();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void createControls();
    /// SaveDialog1, made once; before, it is null.
    void createSaveDialog();
    /// Timer1 off, the control stopped and emptied.
    void endOfPolling();
    /// Ends a search that has run for its whole time limit as a failed fetch.
    void searchTimedOut();
    void startTimer1();
    void stopTimer1();
    void setMemoMessage(std::string_view gbkText);
    /// The rules of a tick on one reading of the page.
    void applyTick(const PageReading& page);
    /// Navigates to a search address once the service started beside the window
    /// listens (or has given up); a newer search replaces one still waiting.
    void navigateSearch(const QString& address);
    /// The busy cursor while a search is awaited or polled.
    void updateSearchCursor();
    /// Memo1's whole text, its own lines separated by '\n', nothing else changed.
    QString memoText() const;
    /// Loads a lyrics file into Memo1, replacing its whole text.
    void loadMemo(const QString& path);
    /// Loads the lyrics file of a choice in the list into Memo1 and normalises it.
    void showLyricsFile(const QString& path);
    QString numberedLyricsPath(std::size_t index) const;
    QString savedLyricsPath() const;
    /// A search's first step: removes numbered files 0 to 10 and those written for the
    /// list it replaces, and ends the downloads still running for that list.
    void forgetResultList();
    /// Asks every download still running to end.
    void cancelDownloads();
    /// Runs a handler; an error it does not catch goes to the error report.
    void guarded(const std::function<void()>& handler);

    FormSettings m_settings;
    /// The texts zlkc put into Edit1 and Edit2, told from what the user typed.
    ProgramText* m_songFill = nullptr;
    ProgramText* m_singerFill = nullptr;
    bool m_centred = false;
    /// Bumped whenever Timer1 is turned on or off: a page answer that arrives for an
    /// older poll is dropped.
    std::uint64_t m_poll = 1;
    /// The poll whose tick is waiting for the page; no second tick starts meanwhile.
    std::uint64_t m_tickWaiting = 0;
    /// Bumped by every search: a download started for an older list is discarded.
    std::uint64_t m_list = 1;
    /// Rows of the current list whose numbered file this run downloaded: only these
    /// files serve as a row's cache.
    std::set<std::size_t> m_downloadedRows;
    /// Bumped by every choice in ListBox1: only the last choice writes the memo.
    std::uint64_t m_choice = 0;
    /// Set when the window is closed: the waits for downloads end.
    bool m_closing = false;
    /// Whether the page being polled has arrived whole.
    PageArrival m_arrival;
    /// A search address waiting for the service to listen.
    QString m_searchWaiting;
    /// Runs while a search is awaited or polled: its time limit.
    QTimer* m_searchBound = nullptr;
    std::optional<BusyCursor> m_searchCursor;
    bool m_pageRequested = false;
};

/// The error report for event handlers: the message, the application title as
/// caption, an error icon and OK; every window of the program is disabled meanwhile.
void reportHandlerError(const QString& message);

} // namespace yuesheng
