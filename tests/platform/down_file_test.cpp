/*
 * Runs TkezDownFile against a local HTTP server and checks its status, its signal, the file it
 * leaves and the box it may show. The fixture registers the server's routes, including ones that
 * cut, stall or hold a response until the test opens a gate. runWorker takes one worker from
 * creation through its status to its deletion, while BoxWatcher answers message boxes from a
 * timer. The worker is given up with release(), whose effect depends on whether its thread has
 * ended.
 */
#include "platform/kezDownFile.h"

#include "core/text_codec.h"
#include "platform/lyrics_file_io.h"
#include "support/http_fixture.h"
#include "support/wait.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>

namespace yuesheng {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// GBK, CR LF, a NUL byte: the file must hold exactly these bytes.
const std::string lyricsBody = "[ti:\xB8\xE8]\r\n[00:01.00]\xC4\xE3\0\n"s;

// An empty optional means the file could not be opened, which keeps a missing file apart from an
// empty one. Binary mode leaves CR LF and NUL bytes as they are.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes can be read back on
    // return. The parent directory must already exist, as a failed open goes unreported.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A body of maxLyricsFileBytes + extra bytes.
std::string limitBody(std::int64_t extra) {
    return std::string(static_cast<std::size_t>(maxLyricsFileBytes + extra), 'x');
}

// Sorted because directory iteration has no fixed order. The iterator throws on a missing
// directory, so even a row whose download fails needs its parent directory to exist by then.
std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Closes every information box that appears, keeping its text; onBox runs first.
class BoxWatcher {
  public:
    // The timer ticks in the thread that made the watcher, whenever that thread processes events,
    // so a modal box running its own event loop is still found and closed.
    BoxWatcher() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QMessageBox* box : test::openMessageBoxes()) {
                if (box->property("seen").toBool())
                    continue;
                // Marked before onBox and the click, so that a later or nested tick which still
                // finds this box neither records its text twice nor runs onBox again.
                box->setProperty("seen", true);
                texts.push_back(box->text());
                if (onBox)
                    onBox();
                box->button(QMessageBox::Ok)->click();
            }
        });
        m_timer.start(5);
    }
    std::vector<QString> texts;
    std::function<void()> onBox;

  private:
    QTimer m_timer;
};

struct Outcome {
    int status = 0;
    // Read while the box is open, because with showMsg the worker may be deleted before runWorker
    // can ask it.
    int statusAtBox = 0;
    int signalCount = 0;
    bool setBeforeConnect = false; // then the signal had gone before anyone listened
    bool ended = false;
};

// Creates a worker, waits for its status (signalled, or already set when first read),
// releases it and waits until it is gone. With showMsg the release happens while the
// box holds the worker's thread, so the object goes only when the thread has ended;
// otherwise the thread has ended first and the object goes at once.
Outcome runWorker(const std::string& gbkUrl, const std::string& fileName, bool showMsg,
                  BoxWatcher& boxes) {
    Outcome out;
    bool destroyed = false;
    auto* worker = new TkezDownFile(gbkUrl, fileName, showMsg);
    // Lives in the calling thread, so queued slots run here and not in the worker's. It is
    // destroyed before the locals the slots capture, which ends the connections in time.
    QObject context;
    QObject::connect(
        worker, &TkezDownFile::statusSet, &context, [&] { ++out.signalCount; },
        Qt::QueuedConnection);
    QObject::connect(worker, &QObject::destroyed, &context, [&] { destroyed = true; });
    // Set before the first wait below, since that is where events run and a box can be noticed. It
    // captures locals by reference and is therefore cleared before the function returns.
    boxes.onBox = [&] {
        out.statusAtBox = worker->Status();
        EXPECT_FALSE(worker->isFinished()) << "the box holds the thread";
        // The thread is still running, so release() may only note that the object is no longer
        // wanted; the check after it proves that nothing was deleted yet.
        worker->release();
        EXPECT_FALSE(destroyed);
    };
    // A fast download can end before the connections exist. Without this check the wait below
    // would then last its full 60 s for a signal that has already gone.
    out.setBeforeConnect = worker->Status() != 0;
    EXPECT_TRUE(test::waitUntil([&] { return out.setBeforeConnect || out.signalCount > 0; }, 60000))
        << "statusSet never came";
    // With showMsg the object may be gone by now, and reading its status would touch freed memory.
    if (!destroyed)
        out.status = worker->Status();

    if (showMsg) {
        // release() was already called from onBox, so only the deletion that follows the thread's
        // end is left to wait for.
        out.ended = test::waitUntil([&] { return destroyed; });
        out.status = out.statusAtBox;
    } else {
        EXPECT_TRUE(test::waitUntil([&] { return worker->isFinished(); }));
        // On an ended thread release() must delete at once: destroyed is read straight after it,
        // with no event processing between.
        worker->release();
        out.ended = destroyed;
    }
    boxes.onBox = nullptr;
    QCoreApplication::processEvents(); // a second statusSet would show here
    return out;
}

class DownFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fatal on purpose, since every path used by the tests lies below this directory.
        ASSERT_TRUE(m_tmp.isValid());
        m_dir = m_tmp.path().toStdString();
        auto& s = m_http.server();
        s.Get("/lyrics.lrc", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(lyricsBody, "text/plain");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/lyrics.lrc");
        });
        s.Get("/to-file", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file://" + localFile());
        });
        // The body looks like lyrics, so only the status code tells that the download failed.
        s.Get("/error", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("[00:01.00]an error page", "text/plain");
        });
        // Sends back the path as the server understood it, which shows whether a GBK address
        // arrived as UTF-8 with its blank intact.
        s.Get("/echo/.*", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.path, "text/plain");
        });
        // Promises 1000 bytes, sends 100, then closes.
        s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "text/plain",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // The provider is called again for the rest; returning
                                         // false breaks off the response after 100 of the promised
                                         // 1000 bytes.
                                         if (offset > 0)
                                             return false;
                                         return sink.write(std::string(100, 'x').data(), 100);
                                     });
        });
        // Sends 10 of 1000 bytes, then nothing until the test ends.
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                1000, "text/plain",
                [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset == 0)
                        return sink.write("[00:01.00]", 10);
                    holdUntilOpen();
                    return false;
                });
        });
        // Bodies at the loader's limit and one byte past it, with a length or chunked.
        for (const std::int64_t extra : {0, 1}) {
            const std::string size = std::to_string(maxLyricsFileBytes + extra);
            s.Get("/bytes/" + size, [extra](const httplib::Request&, httplib::Response& res) {
                res.set_content(limitBody(extra), "text/plain");
            });
            s.Get("/chunked/" + size, [extra](const httplib::Request&, httplib::Response& res) {
                // The provider runs after this handler has returned, so it shares ownership of the
                // body.
                auto body = std::make_shared<std::string>(limitBody(extra));
                res.set_chunked_content_provider(
                    "text/plain", [body](std::size_t offset, httplib::DataSink& sink) {
                        // At most 1 MiB per call. A chunked response announces no length, so the
                        // loader can notice the limit only while the bytes arrive.
                        const std::size_t n = std::min<std::size_t>(1 << 20, body->size() - offset);
                        if (!sink.write(body->data() + offset, n))
                            return false;
                        // Ends the chunked response after the last piece; without it the client
                        // would go on waiting for more.
                        if (offset + n == body->size())
                            sink.done();
                        return true;
                    });
            });
        }
        // Answers only once the test opens the gate.
        s.Get("/gate", [this](const httplib::Request&, httplib::Response& res) {
            holdUntilOpen();
            res.set_content(lyricsBody, "text/plain");
        });
        // Started once all routes are registered.
        m_http.start();
        fs::create_directories(m_dir + "/local");
        writeFile(localFile(), "[00:01.00]a local file");
    }

    void TearDown() override {
        openGate(); // lets the server's handlers return before it stops
        // The limit is static and would otherwise carry the 2 s of one test over into the next.
        TkezDownFile::setStallSeconds(60);
    }

    void holdUntilOpen() {
        std::unique_lock lock(m_mutex);
        // The flag is checked before sleeping, so a gate opened earlier lets the handler through
        // at once. The 60 s cap keeps a gate that stays shut from blocking the server for good.
        m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_open; });
    }
    void openGate() {
        {
            // Changing the flag under the lock keeps a handler from missing the wake-up between
            // its check and its sleep.
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }

    std::string localFile() const { return m_dir + "/local/source.lrc"; }

    QTemporaryDir m_tmp;
    std::string m_dir;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
    // Declared after the gate and the directory name, so it is destroyed before them; its handlers
    // use both.
    test::HttpFixture m_http;
    BoxWatcher m_boxes;
};

TEST_F(DownFileTest, Outcomes) {
    // Lets the stalled row fail after about 2 s instead of 60.
    TkezDownFile::setStallSeconds(2);
    struct Row {
        const char* name;
        std::string url;               // GBK
        std::string target;            // relative to the temporary directory
        std::string existing;          // written to the target first, when not empty
        std::optional<std::string> ok; // the file's bytes after a success
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::refusedPort());
    const Row rows[] = {
        {"success", m_http.url("/lyrics.lrc"), "a/0.lrc", "", lyricsBody},
        {"success replaces an old file", m_http.url("/lyrics.lrc"), "b/0.lrc", "old", lyricsBody},
        {"redirect followed", m_http.url("/moved"), "c/1.lrc", "", lyricsBody},
        {"missing directories created", m_http.url("/lyrics.lrc"), "d/new/deeper/2.lrc", "",
         lyricsBody},
        {"GBK address with a space", m_http.url("/echo/\xB8\xE8 \xB4\xCA.lrc"), "e/3.lrc", "",
         "/echo/歌 词.lrc"},
        {"404", m_http.url("/missing.lrc"), "f/4.lrc", "", std::nullopt},
        {"404 keeps an old file", m_http.url("/missing.lrc"), "g/4.lrc", "old", std::nullopt},
        {"500 with a body", m_http.url("/error"), "h/5.lrc", "", std::nullopt},
        {"refused port", refused + "/x.lrc", "i/6.lrc", "", std::nullopt},
        {"body cut off", m_http.url("/cut"), "j/7.lrc", "", std::nullopt},
        {"body cut off keeps an old file", m_http.url("/cut"), "k/7.lrc", "old", std::nullopt},
        {"stalled body", m_http.url("/stall"), "l/8.lrc", "", std::nullopt},
        {"file: address", "file://" + localFile(), "m/9.lrc", "", std::nullopt},
        {"redirect to a file: address", m_http.url("/to-file"), "n/9.lrc", "", std::nullopt},
        {"no scheme", "127.0.0.1/x.lrc", "o/10.lrc", "", std::nullopt},
        {"body at the size limit", m_http.url("/bytes/" + std::to_string(maxLyricsFileBytes)),
         "p/11.lrc", "", limitBody(0)},
        {"body at the size limit, chunked",
         m_http.url("/chunked/" + std::to_string(maxLyricsFileBytes)), "q/11.lrc", "",
         limitBody(0)},
        {"body one byte over the limit",
         m_http.url("/bytes/" + std::to_string(maxLyricsFileBytes + 1)), "r/12.lrc", "old",
         std::nullopt},
        {"body one byte over the limit, chunked",
         m_http.url("/chunked/" + std::to_string(maxLyricsFileBytes + 1)), "s/12.lrc", "",
         std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row has a directory of its own, so the listing below shows just what this download
        // left.
        const fs::path target = fs::path(m_dir) / r.target;
        if (!r.existing.empty()) {
            fs::create_directories(target.parent_path());
            writeFile(target, r.existing);
        }
        const Outcome out = runWorker(r.url, target.string(), false, m_boxes);
        EXPECT_EQ(out.status, r.ok ? 1 : -1);
        // Exactly one signal, or none counted if it was sent before the connection was made.
        EXPECT_EQ(out.signalCount, out.setBeforeConnect ? 0 : 1);
        EXPECT_TRUE(out.ended);
        // Success requires the exact body. After a failure an old file must be unchanged, and
        // where there was none, none may appear. Comparing inside EXPECT_TRUE keeps a mismatch
        // from printing a body of the maximum size.
        if (r.ok)
            EXPECT_TRUE(readFile(target) == *r.ok) << "the file holds the body";
        else if (!r.existing.empty())
            EXPECT_EQ(readFile(target), r.existing);
        else
            EXPECT_FALSE(fs::exists(target));
        // Nothing else is left beside the target (no temporary file).
        const std::vector<std::string> expected =
            fs::exists(target) ? std::vector<std::string>{target.filename().string()}
                               : std::vector<std::string>{};
        EXPECT_EQ(entriesOf(target.parent_path()), expected);
    }
    // Neither file: row may have altered the local source.
    EXPECT_EQ(readFile(localFile()), "[00:01.00]a local file");
    EXPECT_TRUE(m_boxes.texts.empty()) << "no box without ShowMsg";
}

TEST_F(DownFileTest, StatusIsZeroUntilTheDownloadEnds) {
    const std::string target = m_dir + "/0.lrc";
    auto* worker = new TkezDownFile(m_http.url("/gate"), target, false);
    // Certain whatever the timing, as the server does not answer before openGate().
    EXPECT_EQ(worker->Status(), 0);
    EXPECT_EQ(worker->Url, m_http.url("/gate"));
    EXPECT_EQ(worker->FileName, target);
    EXPECT_FALSE(worker->ShowMsg);
    int signalCount = 0;
    QObject context;
    QObject::connect(
        worker, &TkezDownFile::statusSet, &context, [&] { ++signalCount; }, Qt::QueuedConnection);
    // The request is held by the server; the worker cannot have ended.
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(worker->Status(), 0);
    EXPECT_FALSE(fs::exists(target));

    openGate();
    ASSERT_TRUE(test::waitUntil([&] { return signalCount > 0; }));
    EXPECT_EQ(worker->Status(), 1);
    EXPECT_EQ(readFile(target), lyricsBody);
    // A set status does not yet mean an ended thread, so the end is awaited before release().
    ASSERT_TRUE(test::waitUntil([&] { return worker->isFinished(); }));
    worker->release();
}

TEST_F(DownFileTest, CancelEndsAStalledDownloadAndLeavesNothing) {
    const fs::path target = fs::path(m_dir) / "c" / "0.lrc";
    fs::create_directories(target.parent_path());
    writeFile(target, "old");
    auto* worker = new TkezDownFile(m_http.url("/stall"), target.string(), false);
    // The first bytes have come: the transfer waits in the middle of the body.
    ASSERT_TRUE(test::waitUntil([&] {
        // The download goes to another file beside the target. Its size of 10 equals the length of
        // "[00:01.00]", which is all the server sends before it stalls.
        for (const std::string& name : entriesOf(target.parent_path()))
            if (name != "0.lrc" && fs::file_size(target.parent_path() / name) == 10)
                return true;
        return false;
    }));
    EXPECT_EQ(worker->Status(), 0);
    worker->cancel();
    // Long before the stall limit (60 s) could end it.
    EXPECT_TRUE(test::waitUntil([&] { return worker->Status() != 0; }, 5000));
    // A cancelled download reports the same status as a failed one, and the old file is kept.
    EXPECT_EQ(worker->Status(), -1);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(entriesOf(target.parent_path()), std::vector<std::string>{"0.lrc"});
    ASSERT_TRUE(test::waitUntil([&] { return worker->isFinished(); }));
    worker->release();
}

TEST_F(DownFileTest, ShowMsgTellsTheOutcome) {
    struct Row {
        const char* name;
        std::string path;
        int status;
        QString text;
    };
    // A directory name outside ASCII, which must come through both in the path and in the text of
    // the box.
    const std::string dir = m_dir + "/歌词";
    const Row rows[] = {
        {"success", "/lyrics.lrc", 1, QString::fromStdString("下载" + dir + "/3.lrc完毕")},
        {"failure", "/missing.lrc", -1, QString::fromStdString("下载" + dir + "/3.lrc失败")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Emptied so that the count below covers this row's box alone.
        m_boxes.texts.clear();
        const Outcome out = runWorker(m_http.url(r.path), dir + "/3.lrc", true, m_boxes);
        EXPECT_EQ(out.status, r.status);
        EXPECT_EQ(out.signalCount, out.setBeforeConnect ? 0 : 1);
        EXPECT_TRUE(out.ended);
        ASSERT_EQ(m_boxes.texts.size(), 1u);
        EXPECT_EQ(m_boxes.texts[0], r.text);
        // The failure row must start without the file from the success row; removing a file that
        // does not exist is no error.
        fs::remove(dir + "/3.lrc");
    }
}

} // namespace
} // namespace yuesheng
