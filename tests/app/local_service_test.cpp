// The real window against the project's own lyrics service over its sample library,
// with and without a stand-in of the public lyrics database behind it.
#include "window_fixture.h"

#include "core/text_codec.h"
#include "support/upstream_stand_in.h"

#include <QFile>
#include <QFileDialog>

namespace yuesheng::test {
namespace {

// Each test starts its own service first and then opens the window on that service's address; the
// SetUp below is empty so that nothing is opened before the address is known.
class LocalService : public WindowTest {
  protected:
    void SetUp() override {}

    void useService(const std::string& host) { open(host); }

    QStringList listed() const {
        QStringList items;
        for (int i = 0; i < form->ListBox1->count(); ++i)
            items << form->ListBox1->item(i)->text();
        return items;
    }

    // The memo is emptied before the click, so the first text to appear in it must come from this
    // choice and not from an earlier one.
    void choose(int row) {
        form->Memo1->clear();
        clickRow(row);
        ASSERT_TRUE(waitUntil([&] { return !memo().isEmpty(); }));
    }
};

TEST_F(LocalService, SampleLibrarySearchDownloadSave) {
    LocalLyricService local(YUESHENG_SAMPLE_LIBRARY);
    useService(local.host());
    search(QStringLiteral("月亮走"), QString());
    ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() > 0 && pollEnded(); }));
    EXPECT_EQ(listed(), QStringList{QStringLiteral("下载:月亮走 无名氏")});

    choose(0);
    EXPECT_TRUE(
        memo().startsWith(QStringLiteral("[00:00.00]无名氏-月亮走\n[00:03.00]月亮走，我也走\n")))
        << memo().toStdString();
    // The search left the singer box empty, so this name was filled in from the chosen lyrics.
    EXPECT_EQ(form->Edit2->text(), QStringLiteral("无名氏"));

    saveAs(path(QStringLiteral("saved.lrc")));
    QFile saved(path(QStringLiteral("saved.lrc")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    // The memo's plain line feeds become CR LF in the file, and its text GBK.
    EXPECT_TRUE(bytes.startsWith(QByteArray::fromStdString(
        utf8ToGbk("[00:00.00]无名氏-月亮走\r\n[00:03.00]月亮走，我也走\r\n"))));
}

TEST_F(LocalService, UpstreamResultsComeAfterTheFolders) {
    UpstreamStandIn upstream;
    service::UpstreamOptions options;
    options.baseUrl = upstream.url();
    LocalLyricService local(YUESHENG_SAMPLE_LIBRARY, options);
    useService(local.host());
    search(QStringLiteral("月亮走"), QString());
    ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() > 0 && pollEnded(); }));
    // The record with plain lyrics only has no LRC link and forms no result.
    EXPECT_EQ(listed(), (QStringList{QStringLiteral("下载:月亮走 无名氏"),
                                     QStringLiteral("下载:Moon Light Net Singer")}));

    // The box still holds the searched 月亮走, which would stay; emptied, it takes the title of the
    // chosen record.
    form->Edit1->clear();
    choose(1);
    EXPECT_EQ(memo(),
              QStringLiteral("[00:00.00]Net Singer-Moon Light\n[00:01.00]line one\n[00:02.00]two"));
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("Moon Light"));
    // One search upstream serves both the list and the choice: the record's lyrics came with the
    // search answer, so no request for the single record follows.
    EXPECT_EQ(upstream.searches(), 1);
    EXPECT_EQ(upstream.gets(), 0) << "the listed record's lyrics came from the service's cache";
}

} // namespace
} // namespace yuesheng::test
