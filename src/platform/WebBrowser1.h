#pragma once
// The browser control: a Qt WebEngine page that is never shown, with the page
// queries the search reads the loaded page by.

#include "platform/page_reading.h"
#include "platform/page_start_queue.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QTimer;
class QVariant;
class QWebEngineLoadingInfo;
class QWebEnginePage;

namespace yuesheng {

/// When the control creates its page, and with it the browser engine's processes.
enum class PageStart {
    Now,
    /// At createPage(): until then calls are kept, in order, and run on the new page.
    Later,
};

class TKezWebBrowser : public QWidget {
    Q_OBJECT
  public:
    using BoolReply = yuesheng::BoolReply;
    using LinesReply = yuesheng::LinesReply;

    explicit TKezWebBrowser(QWidget* parent = nullptr, PageStart start = PageStart::Now);
    ~TKezWebBrowser() override;

    /// Creates the page if it does not exist yet, then runs the calls kept meanwhile.
    void createPage();
    bool hasPage() const { return m_page != nullptr; }

    /// Starts loading url and returns at once; the events follow from the event loop.
    /// A load that fails shows the control's own error page (an image "info_48.png").
    void Navigate(const QString& url);
    /// Cancels loading of the current page; a stopped load never shows the error page.
    void Stop();
    /// Runs code in the page's own script world; its value is discarded. Only
    /// JavaScript (also named JScript) runs: any other language throws std::runtime_error.
    void execScript(const QString& code, const QString& language);

    // Page queries. Each reads the document as it is when the page answers, and calls
    // reply exactly once, later, from the event loop on the GUI thread; never when
    // this control is destroyed first. Strings in and out are GBK byte strings. An
    // answer may come after a newer navigation has begun.

    /// Whether an element of tagName has the member attributeName ("src", "name",
    /// "value", "type", "class", "id" or "uigs", ASCII case ignored) whose value equals
    /// attributeValue, ASCII case ignored.
    void HasElement(const std::string& tagName, const std::string& attributeName,
                    const std::string& attributeValue, BoolReply reply);
    /// Whether the source address of an image contains text, ASCII case ignored.
    void HasImage(const std::string& text, BoolReply reply);
    /// One link-list line per link, in document order: innerText, TAB, href.
    void GetLinks(LinesReply reply);
    /// The three reads of a poll tick in one request, answered as one reading.
    void ReadPage(const PageQuestions& questions, ReadingReply reply);

    /// Empty while the page does not exist yet.
    QUrl url() const;
    QString title() const;
    /// Null while the page does not exist yet.
    QWebEnginePage* page() const { return m_page; }

  signals:
    /// At least once after each navigation has begun.
    void OnTitleChange(const QString& title);
    /// After each load has ended, with the document present.
    void OnDownloadComplete();

  private:
    // What is known of the navigation the control is on; a new one begins with each
    // Navigate and with each load the page starts by itself.
    struct Navigation {
        quint64 serial = 0;
        QString address;     // as asked for, shown on the error page
        QStringList keys;    // addresses its load events may carry
        bool marked = false; // the document before it was marked, so a new one shows
        bool titleReported = false;
        bool completeReported = false;
        bool stopped = false;
        int httpStatus = 0; // the load ended with this HTTP error status
        bool errorPage = false;
    };
    struct Probe {
        bool fresh = false;
        bool complete = false;
        bool empty = false;
    };

    void beginNavigation(const QUrl& url, const QString& address, bool marked);
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void onTitleChanged(const QString& title);
    void probe();
    void onProbe(quint64 serial, const Probe& answer);
    void reportTitle();
    void reportComplete();
    void showErrorPage(const QString& reason);
    void markDocument();
    void keepProbing();
    void runQuery(const QString& name, const QString& arguments,
                  std::function<void(const QVariant&)> answer);
    bool isCurrent(quint64 serial) const { return serial == m_nav.serial; }
    /// Runs call now, or once the page exists.
    void withPage(std::function<void()> call);

    QWebEnginePage* m_page = nullptr;
    PageStartQueue m_startQueue;
    QTimer* m_probeTimer;
    Navigation m_nav;
    QStringList m_superseded; // addresses of unfinished navigations that were replaced
    bool m_engineLoading = false;
    bool m_probing = false;
    bool m_destroying = false;
};

} // namespace yuesheng
