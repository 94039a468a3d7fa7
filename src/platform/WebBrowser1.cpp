#include "platform/WebBrowser1.h"

#include <QWebEnginePage>

namespace yuesheng {

TKezWebBrowser::TKezWebBrowser(QWidget* parent) : QWidget(parent), m_page(new QWebEnginePage(this)) {
    connect(m_page, &QWebEnginePage::titleChanged, this, &TKezWebBrowser::OnTitleChange);
    connect(m_page, &QWebEnginePage::loadFinished, this, [this](bool) { emit OnDownloadComplete(); });
}

TKezWebBrowser::~TKezWebBrowser() = default;

void TKezWebBrowser::Navigate(const QString& url) { m_page->load(QUrl(url)); }

void TKezWebBrowser::Stop() { m_page->triggerAction(QWebEnginePage::Stop); }

void TKezWebBrowser::execScript(const QString& code, const QString& language) {
    if (language.compare(QStringLiteral("JavaScript"), Qt::CaseInsensitive) != 0)
        return;
    m_page->runJavaScript(code);
}

QUrl TKezWebBrowser::url() const { return m_page->url(); }
QString TKezWebBrowser::title() const { return m_page->title(); }

} // namespace yuesheng
