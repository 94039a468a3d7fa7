#pragma once
// The browser control: a Qt WebEngine page that is never shown, with the page
// queries the search reads the loaded page by.

#include <QString>
#include <QUrl>
#include <QWidget>

class QWebEnginePage;

namespace yuesheng {

class TKezWebBrowser : public QWidget {
    Q_OBJECT
public:
    explicit TKezWebBrowser(QWidget* parent = nullptr);
    ~TKezWebBrowser() override;

    /// Starts loading url and returns at once; the events follow from the event loop.
    void Navigate(const QString& url);
    /// Cancels loading of the current page.
    void Stop();
    /// Runs code in the current page; its value is discarded. Only "JavaScript" runs.
    void execScript(const QString& code, const QString& language);

    QUrl url() const;
    QString title() const;
    QWebEnginePage* page() const { return m_page; }

signals:
    /// At least once after each navigation has begun.
    void OnTitleChange(const QString& title);
    /// After each load has ended, with the document present.
    void OnDownloadComplete();

private:
    QWebEnginePage* m_page;
};

} // namespace yuesheng
