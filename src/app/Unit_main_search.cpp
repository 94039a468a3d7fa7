// The search: the search button, the title change, the poll ticks, the result
// extraction and the script run after every load.
#include "app/Unit_main.h"

#include "core/search.h"
#include "platform/WebBrowser1.h"

#include <QTimer>

namespace yuesheng {

void TForm_main::Button1Click() {}

void TForm_main::KezWebBrowser1TitleChange(const QString&) {
    if (!SearchPending)
        return;
    SearchPending = false;
    Timer1->start();
}

void TForm_main::Timer1Timer() {}

bool TForm_main::getkc() { return false; }

void TForm_main::KezWebBrowser1DownloadComplete() {
    KezWebBrowser1->execScript(QString::fromLatin1(silenceScriptErrors.data(),
                                                   silenceScriptErrors.size()),
                               QStringLiteral("JavaScript"));
}

} // namespace yuesheng
