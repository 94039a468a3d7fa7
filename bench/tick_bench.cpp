// The page reads of one poll tick against a real WebEngine page of our own server: the
// three queries one after another (as a tick asked before) against one reading that
// answers all three. Pages of 20 and of 10,000 links, each followed by six results.

#include "core/search.h"
#include "platform/WebBrowser1.h"
#include "platform/web_engine_init.h"
#include "support/http_fixture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace yuesheng;

// The six results have two anchors each, whatever the size: 20 links make a page of 32 anchors,
// 10,000 one of 10,012.
std::string pageOf(int links) {
    std::string body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title>"
                       "</head><body>\n";
    for (int i = 0; i < links; ++i)
        body += "<a href=\"/r/" + std::to_string(i) + "\">link " + std::to_string(i) + "</a>\n";
    for (int i = 0; i < 6; ++i)
        body += "<li><a href=\"/s\">搜索 \"Song " + std::to_string(i) + "\"</a> <a href=\"/lrc/" +
                std::to_string(i) + ".lrc\">LRC歌词下载</a></li>\n";
    return body + "</body></html>\n";
}

// Runs the event loop until done() holds (or 20 s pass, which fails the run).
template <class Done> void runUntil(Done done) {
    // One deadline for the whole wait, not renewed when events arrive.
    const QDeadlineTimer deadline(20000);
    while (!done()) {
        if (deadline.hasExpired())
            throw std::runtime_error("the page did not answer");
        // The replies come in through this thread's event loop, so done() can turn true only while
        // events are processed. The 5 ms limit brings control back to test it and the deadline
        // again.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
}

// The server is declared before the browser, so the browser is destroyed first, while its server
// still exists.
struct Bench {
    test::HttpFixture server;
    std::unique_ptr<TKezWebBrowser> browser;

    Bench() {
        // The number in the path sets the page's size, so one route serves all sizes. It is
        // registered before the server starts taking requests.
        server.server().Get(R"(/links/(\d+))", [](const httplib::Request& req,
                                                  httplib::Response& res) {
            res.set_content(pageOf(std::stoi(req.matches[1].str())), "text/html; charset=utf-8");
        });
        server.start();
        browser = std::make_unique<TKezWebBrowser>();
    }

    // Returns once the page is complete. The benchmarks call it before their timed loop, so
    // navigation is not measured.
    void load(int links) {
        bool complete = false;
        // Connected before Navigate so that the signal cannot be missed, and disconnected at the
        // end because the lambda refers to a local while the browser lives on.
        const auto c = QObject::connect(browser.get(), &TKezWebBrowser::OnDownloadComplete,
                                        [&] { complete = true; });
        browser->Navigate(QString::fromStdString(server.url("/links/" + std::to_string(links))));
        runUntil([&] { return complete; });
        QObject::disconnect(c);
    }
};

// A global pointer rather than a static inside bench(), so that main can destroy the browser at a
// moment of its choosing.
std::unique_ptr<Bench> theBench;

// The first call creates the browser, so it has to come after main has made the QApplication.
Bench& bench() {
    if (!theBench)
        theBench = std::make_unique<Bench>();
    return *theBench;
}

const std::string image(marker::failedFetchImage), tag(marker::nothingFoundTag),
    attribute(marker::nothingFoundAttribute), value(marker::nothingFoundValue);

void BM_TickThreeQueries(benchmark::State& state) {
    Bench& b = bench();
    b.load(int(state.range(0)));
    std::size_t lines = 0;
    for (auto _ : state) {
        bool done = false;
        // Each query is sent from the reply to the one before, so an iteration costs three round
        // trips in a row. The first two answers are ignored; only the innermost reply ends the
        // wait. The references stay valid because runUntil holds this frame until then.
        b.browser->HasImage(image, [&](const PageReply<bool>&) {
            b.browser->HasElement(tag, attribute, value, [&](const PageReply<bool>&) {
                b.browser->GetLinks([&](const PageReply<std::vector<std::string>>& links) {
                    lines = links.value.size();
                    done = true;
                });
            });
        });
        runUntil([&] { return done; });
    }
    // From the last iteration; the same counter in BM_TickOneReading shows whether both ways read
    // equally many links.
    state.counters["lines"] = double(lines);
}

void BM_TickOneReading(benchmark::State& state) {
    Bench& b = bench();
    b.load(int(state.range(0)));
    const PageQuestions questions{image, tag, attribute, value};
    std::size_t lines = 0;
    for (auto _ : state) {
        // Fresh for each iteration: a flag left true would end the next wait before its reply.
        bool done = false;
        b.browser->ReadPage(questions, [&](const PageReading& reading) {
            lines = reading.links.value.size();
            done = true;
        });
        runUntil([&] { return done; });
    }
    state.counters["lines"] = double(lines);
}

// Each query alone, to show where a tick's time goes.
template <int Which> void BM_OneQuery(benchmark::State& state) {
    Bench& b = bench();
    b.load(int(state.range(0)));
    for (auto _ : state) {
        bool done = false;
        // Generic, because the queries reply with different types. The answer itself is not looked
        // at.
        const auto finish = [&](const auto&) { done = true; };
        if constexpr (Which == 0)
            b.browser->HasImage(image, finish);
        else if constexpr (Which == 1)
            b.browser->HasElement(tag, attribute, value, finish);
        else
            b.browser->GetLinks(finish);
        runUntil([&] { return done; });
    }
}
BENCHMARK(BM_OneQuery<0>)->Name("BM_HasImage")->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneQuery<1>)->Name("BM_HasElement")->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneQuery<2>)->Name("BM_GetLinks")->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Real time, since much of the work happens in the web engine's own processes, which this thread's
// CPU time leaves out.
BENCHMARK(BM_TickThreeQueries)->Arg(20)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TickOneReading)->Arg(20)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Written out instead of BENCHMARK_MAIN because the benchmarks need a living QApplication around
// them.
int main(int argc, char** argv) {
    // Set before the QApplication is constructed, which is when Qt picks its platform plugin. A
    // value from the environment is kept, so the run can also be shown on a screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    prepareWebEngine();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    theBench.reset(); // the page goes before the application
    return 0;
}
