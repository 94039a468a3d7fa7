// The window as a screen reader reads it: each control says what it is for, and the
// page the program reads in the background is not there to be read.
#include "app/Unit_main.h"
#include "platform/WebBrowser1.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace yuesheng {
namespace {

struct Element {
    int depth = 0;
    std::string role, name; // UTF-8
    int width = 0, height = 0;
    std::string labelledBy; // the names of its labels, joined by '|'
};

// The elements of this process's windows, read by the AT-SPI client of the screen
// readers while the event loop answers it.
std::vector<Element> readTree(std::string& error) {
    QProcess client;
    client.start(
        QStringLiteral(YUESHENG_DEBIAN_PYTHON),
        {QStringLiteral(YUESHENG_ATSPI_TREE), QString::number(QCoreApplication::applicationPid())});
    if (!test::waitUntil([&] { return client.state() == QProcess::NotRunning; }, 60000)) {
        client.kill();
        client.waitForFinished();
    }
    error = client.readAllStandardError().toStdString();
    std::vector<Element> elements;
    for (const QByteArray& line : client.readAllStandardOutput().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.isEmpty())
            continue;
        Element e;
        e.depth = o.value(QStringLiteral("depth")).toInt();
        e.role = o.value(QStringLiteral("role")).toString().toStdString();
        e.name = o.value(QStringLiteral("name")).toString().toStdString();
        e.width = o.value(QStringLiteral("size"))[0].toInt();
        e.height = o.value(QStringLiteral("size"))[1].toInt();
        QStringList labels;
        for (const auto& label : o.value(QStringLiteral("labelledBy")).toArray())
            labels << label.toString();
        e.labelledBy = labels.join(u'|').toStdString();
        elements.push_back(e);
    }
    return elements;
}

TEST(ScreenReader, EachControlHasItsNameAndTheHiddenPageIsNotThere) {
    QTemporaryDir dir;
    TForm_main form({"127.0.0.1:1", "/nonexistent", dir.path() + "/"});
    form.show();
    // Once the page exists, as it does from the first paint on.
    ASSERT_TRUE(test::waitUntil([&] { return form.KezWebBrowser1->hasPage(); }));

    std::string error;
    const std::vector<Element> tree = readTree(error);
    ASSERT_FALSE(tree.empty()) << error;

    // The window and, below it, its controls in the order of the layout.
    struct Row {
        std::string role, name, labelledBy;
    };
    const std::vector<Row> expected = {
        {"label", "歌曲名：", ""},
        {"text", "歌曲名", "歌曲名："},
        {"label", "歌手名：", ""},
        {"text", "歌手名", "歌手名："},
        {"push button", "在线搜索", ""},
        {"push button", "保存歌词", ""},
        {"text", "歌词", ""},
        {"list", "搜索到结果", ""}, // Qt's list tells no label, only its name
        {"label", "搜索到结果", ""},
        {"label", "做软件，找岚石！", ""},
        {"label", "下载更多的免费软件", ""},
    };
    EXPECT_EQ(tree.front().depth, 1);
    EXPECT_EQ(tree.front().role, "frame");
    EXPECT_EQ(tree.front().name, "悦声捕手");
    std::vector<Row> controls;
    for (const Element& e : tree)
        if (e.depth == 2)
            controls.push_back({e.role, e.name, e.labelledBy});
    ASSERT_EQ(controls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(controls[i].role, expected[i].role);
        EXPECT_EQ(controls[i].name, expected[i].name);
        EXPECT_EQ(controls[i].labelledBy, expected[i].labelledBy);
    }
    for (const Element& e : tree)
        EXPECT_FALSE(e.width == 300 && e.height == 150)
            << "the hidden page is in the tree: " << e.role << " at depth " << e.depth;
}

} // namespace
} // namespace yuesheng
