#include "platform/WebBrowser1.h"

#include "core/gbk.h"
#include "platform/page_reading.h"

#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineSettings>

#include <stdexcept>

// The resources live in a static library: they must be registered by name.
static void initPlatformResources() {
    Q_INIT_RESOURCE(platform);
}

namespace yuesheng {

namespace {

constexpr int probeIntervalMs = 100;
constexpr int errNetAborted = -3; // a load replaced or cancelled, not a failure
constexpr qsizetype maxSuperseded = 16;
const QUrl errorPageBase(QStringLiteral("qrc:/yuesheng/resources/"));

// A page that is never shown: its dialogs answer at once and its console stays quiet.
class HiddenPage : public QWebEnginePage {
  public:
    using QWebEnginePage::QWebEnginePage;

  protected:
    void javaScriptAlert(const QUrl&, const QString&) override {}
    bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
    bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override {
        return false;
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                  const QString&) override {}
};

QString readResource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing resource " + path.toStdString());
    return QString::fromUtf8(file.readAll());
}

const QString& queryScript() {
    static const QString script =
        readResource(QStringLiteral(":/yuesheng/resources/page_queries.js"));
    return script;
}

// %1 the address, %2 the reason.
const QString& errorPageTemplate() {
    static const QString page =
        readResource(QStringLiteral(":/yuesheng/resources/error_page.html"));
    return page;
}

// Addresses compared as the engine reports them back: decoded, with the root path.
QString addressKey(QUrl url) {
    if (url.path().isEmpty() && !url.host().isEmpty())
        url.setPath(QStringLiteral("/"));
    return QUrl::fromPercentEncoding(url.adjusted(QUrl::NormalizePathSegments).toEncoded());
}

} // namespace

TKezWebBrowser::TKezWebBrowser(QWidget* parent, PageStart start)
    : QWidget(parent), m_probeTimer(new QTimer(this)) {
    initPlatformResources();
    // Read here, where an error can still reach the caller, not later in an event.
    queryScript();
    errorPageTemplate();
    m_probeTimer->setInterval(probeIntervalMs);
    connect(m_probeTimer, &QTimer::timeout, this, &TKezWebBrowser::probe);
    if (start == PageStart::Now)
        createPage();
}

TKezWebBrowser::~TKezWebBrowser() {
    // Pending script callbacks run while the page is deleted: none may answer.
    m_destroying = true;
    m_startQueue.clear();
    if (!m_page)
        return;
    m_page->disconnect(this);
    delete m_page;
}

void TKezWebBrowser::createPage() {
    if (m_page)
        return;
    m_page = new HiddenPage(this);
    // Failures show our own page, which the search recognises.
    m_page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    connect(m_page, &QWebEnginePage::titleChanged, this, &TKezWebBrowser::onTitleChanged);
    connect(m_page, &QWebEnginePage::loadingChanged, this, &TKezWebBrowser::onLoadingChanged);
    m_startQueue.start();
}

void TKezWebBrowser::withPage(std::function<void()> call) {
    m_startQueue.runOrKeep(std::move(call));
}

void TKezWebBrowser::Navigate(const QString& url) {
    if (!m_page) {
        withPage([this, url] { Navigate(url); });
        return;
    }
    const QUrl address(url);
    if (!m_nav.titleReported || !m_nav.completeReported) {
        m_superseded += m_nav.keys;
        if (m_superseded.size() > maxSuperseded)
            m_superseded.remove(0, m_superseded.size() - maxSuperseded);
    }
    beginNavigation(address, url, true);
    if (!address.isValid()) {
        const quint64 serial = m_nav.serial;
        QMetaObject::invokeMethod(
            this,
            [this, serial] {
                if (isCurrent(serial))
                    showErrorPage(QStringLiteral("invalid address"));
            },
            Qt::QueuedConnection);
        return;
    }
    markDocument();
    m_page->load(address);
}

void TKezWebBrowser::Stop() {
    if (!m_page) {
        withPage([this] { Stop(); });
        return;
    }
    // A load stopped before it began reports nothing: the document that stays is the
    // one the navigation ends on.
    m_nav.stopped = true;
    m_nav.marked = false;
    m_engineLoading = false;
    m_page->triggerAction(QWebEnginePage::Stop);
    keepProbing();
}

void TKezWebBrowser::execScript(const QString& code, const QString& language) {
    if (language.compare(QStringLiteral("JavaScript"), Qt::CaseInsensitive) != 0 &&
        language.compare(QStringLiteral("JScript"), Qt::CaseInsensitive) != 0)
        throw std::runtime_error("execScript: unsupported script language \"" +
                                 language.toStdString() + "\"");
    withPage([this, code] { m_page->runJavaScript(code, QWebEngineScript::MainWorld); });
}

QUrl TKezWebBrowser::url() const {
    return m_page ? m_page->url() : QUrl();
}
QString TKezWebBrowser::title() const {
    return m_page ? m_page->title() : QString();
}

// ---- navigations and their events ---------------------------------------------------

void TKezWebBrowser::beginNavigation(const QUrl& url, const QString& address, bool marked) {
    const quint64 serial = m_nav.serial + 1;
    m_nav = Navigation{};
    m_nav.serial = serial;
    m_nav.address = address;
    m_nav.keys = QStringList{addressKey(url)};
    m_nav.marked = marked;
    m_engineLoading = true;
    keepProbing();
}

void TKezWebBrowser::markDocument() {
    runQuery(QStringLiteral("mark"), QStringLiteral("[]"), [](const QVariant&) {});
}

void TKezWebBrowser::onTitleChanged(const QString&) {
    // Every title the page shows is passed on, also one the page's scripts set.
    reportTitle();
}

void TKezWebBrowser::onLoadingChanged(const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
        m_engineLoading = true;
        if (m_nav.titleReported && m_nav.completeReported) {
            // A load the page began itself (a script, a refresh): a navigation of its own.
            m_superseded.clear();
            beginNavigation(info.url(), info.url().toString(), false);
        }
        return;
    }
    m_engineLoading = false;
    const QString key = addressKey(info.url());
    const bool stale = !m_nav.keys.contains(key) && m_superseded.contains(key);
    const bool failed = info.status() == QWebEngineLoadingInfo::LoadFailedStatus &&
                        info.errorCode() != errNetAborted && !m_nav.stopped;
    if (!stale && failed && !m_nav.errorPage) {
        if (info.errorDomain() != QWebEngineLoadingInfo::HttpStatusCodeDomain) {
            showErrorPage(info.errorString());
            return;
        }
        // The probe tells a page the site sent with the error from no page at all.
        m_nav.httpStatus = info.errorCode();
    } else if (!stale && !failed) {
        // Ended without failing: whatever document is there now is the one, also when
        // none replaced the old one (stopped early, same document).
        m_nav.marked = false;
    }
    keepProbing();
    probe();
}

void TKezWebBrowser::keepProbing() {
    if (!m_probeTimer->isActive())
        m_probeTimer->start();
}

// Qt reports loads per burst of loading, not per navigation: a load issued while
// another runs may have no events of its own, and about:blank after about:blank
// changes no title. So the document is asked whether it is new and complete.
void TKezWebBrowser::probe() {
    if (m_nav.titleReported && m_nav.completeReported) {
        m_probeTimer->stop();
        return;
    }
    if (m_probing)
        return;
    m_probing = true;
    const quint64 serial = m_nav.serial;
    runQuery(QStringLiteral("probe"), QStringLiteral("[]"), [this, serial](const QVariant& value) {
        m_probing = false;
        std::string error;
        const QVariantMap map = answerObject(value, error);
        if (map.isEmpty())
            return;
        Probe answer;
        answer.fresh = map.value(QStringLiteral("fresh")).toBool();
        answer.complete = map.value(QStringLiteral("complete")).toBool();
        answer.empty = map.value(QStringLiteral("empty")).toBool();
        onProbe(serial, answer);
    });
}

void TKezWebBrowser::onProbe(quint64 serial, const Probe& answer) {
    if (!isCurrent(serial))
        return;
    const bool httpFailed = m_nav.httpStatus != 0 && !m_nav.errorPage && !m_nav.stopped;
    if (httpFailed && (!answer.fresh || (answer.complete && answer.empty))) {
        showErrorPage(QStringLiteral("HTTP %1").arg(m_nav.httpStatus));
        return;
    }
    if (m_nav.marked && !answer.fresh)
        return;
    if (!m_nav.titleReported)
        reportTitle();
    if (answer.complete && !m_engineLoading)
        reportComplete();
}

void TKezWebBrowser::reportTitle() {
    m_nav.titleReported = true;
    const quint64 serial = m_nav.serial;
    QMetaObject::invokeMethod(
        this,
        [this, serial] {
            if (isCurrent(serial))
                emit OnTitleChange(m_page->title());
        },
        Qt::QueuedConnection);
}

void TKezWebBrowser::reportComplete() {
    if (m_nav.completeReported)
        return;
    m_nav.completeReported = true;
    m_superseded.clear();
    const quint64 serial = m_nav.serial;
    QMetaObject::invokeMethod(
        this,
        [this, serial] {
            if (isCurrent(serial))
                emit OnDownloadComplete();
        },
        Qt::QueuedConnection);
}

void TKezWebBrowser::showErrorPage(const QString& reason) {
    m_nav.errorPage = true;
    m_nav.completeReported = false;
    m_nav.marked = true;
    m_nav.keys += addressKey(errorPageBase);
    m_engineLoading = true;
    markDocument();
    m_page->setHtml(errorPageTemplate().arg(m_nav.address.toHtmlEscaped(), reason.toHtmlEscaped()),
                    errorPageBase);
    keepProbing();
}

// ---- page queries -------------------------------------------------------------------

void TKezWebBrowser::runQuery(const QString& name, const QString& arguments,
                              std::function<void(const QVariant&)> answer) {
    withPage(
        [this, code = pageQueryCall(queryScript(), name, arguments), answer = std::move(answer)] {
            QPointer<TKezWebBrowser> self(this);
            m_page->runJavaScript(
                code, QWebEngineScript::ApplicationWorld, [self, answer](const QVariant& value) {
                    if (!self || self->m_destroying)
                        return;
                    // Never inside the caller, always from the event loop.
                    QMetaObject::invokeMethod(
                        self.data(), [answer, value] { answer(value); }, Qt::QueuedConnection);
                });
        });
}

void TKezWebBrowser::HasElement(const std::string& tagName, const std::string& attributeName,
                                const std::string& attributeValue, BoolReply reply) {
    runQuery(QStringLiteral("hasElement"),
             elementQueryArguments(tagName, attributeName, attributeValue),
             [tagName, attributeValue, reply = std::move(reply)](const QVariant& value) {
                 reply(elementAnswer(value, tagName, attributeValue));
             });
}

void TKezWebBrowser::HasImage(const std::string& text, BoolReply reply) {
    runQuery(QStringLiteral("hasImage"), imageQueryArguments(text),
             [wanted = asciiLowerBytes(text), reply = std::move(reply)](const QVariant& value) {
                 reply(imageAnswer(value, wanted));
             });
}

void TKezWebBrowser::GetLinks(LinesReply reply) {
    runQuery(QStringLiteral("getLinks"), QStringLiteral("[]"),
             [reply = std::move(reply)](const QVariant& value) { reply(linesAnswer(value)); });
}

void TKezWebBrowser::ReadPage(const PageQuestions& questions, ReadingReply reply) {
    runQuery(QStringLiteral("tick"), tickQueryArguments(questions),
             [questions, reply = std::move(reply)](const QVariant& value) {
                 reply(tickAnswer(value, questions));
             });
}

} // namespace yuesheng
