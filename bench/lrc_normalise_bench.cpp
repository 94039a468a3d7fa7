// Normalising a large LRC text beside a bare split of the same bytes into lines; once as it
// is (its offset tags say 0, nothing moves) and once with an [offset:+500] line on top, so
// that every time tag is rewritten.
#include "core/lrc_normalise.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string timeTag(unsigned n) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "[%02u:%02u.%02u]", n / 6000 % 100, n / 100 % 60, n % 100);
    return tag;
}

// About 10 MB of LRC: ID tags run together and on lines of their own, lines with several
// time tags, run-together lyric lines, long lines, blank and plain lines, GBK text whose
// trail bytes include '[' and ']'.
std::string makeText() {
    const std::string gbk[] = {
        "\xBB\xA8\xBF\xAA",     // 花开
        "\x81\x5B\x81\x5D",     // 乕乚
        "\x95\x72\xA4\xCE",     // 時の
        "\xD5\x5D\xB0\x5B",     // 誡癧
        "\x94\x39\xFC\x36",     // U+1F600
        "\xC4\xE3\xBA\xC3 ok ", // 你好 ok
    };
    std::string text;
    text.reserve(10u << 20);
    unsigned n = 0;
    for (unsigned block = 0; text.size() < (10u << 20); ++block) {
        text += "[ti:Song " + std::to_string(block) + "][ar:Singer][al:Album][by:someone]";
        text += "[offset:0]" + timeTag(n++) + gbk[block % 6] + "\n";
        text += "[re:editor]\n[ve:1.0]\n\n";
        for (unsigned i = 0; i < 40; ++i) {
            const std::string& words = gbk[(block + i) % 6];
            switch (i % 5) {
            case 0: // several time tags in a row
                text += timeTag(n) + timeTag(n + 3000) + words + " la la\n";
                break;
            case 1: // run together
                text +=
                    timeTag(n) + words + timeTag(n + 1) + "second" + timeTag(n + 2) + words + "\n";
                break;
            case 2: // plain text and a bracketed word
                text += "Plain " + words + "\n" + timeTag(n) + "Hello[world]\n";
                break;
            case 3: // leading blanks
                text += "  " + timeTag(n) + words + words + "\t\n";
                break;
            default:
                text += timeTag(n) + "Guitar: solo " + words + "\n";
            }
            n += 5;
        }
        if (block % 8 == 0) { // one long line of run-together lyrics
            for (unsigned i = 0; i < 60; ++i)
                text += timeTag(n++) + gbk[i % 6] + "words of a long line ";
            text += "\n";
        }
    }
    return text;
}

const std::string& text() {
    static const std::string t = makeText();
    return t;
}

const std::string& textWithOffset() {
    static const std::string t = "[offset:+500]\n" + text();
    return t;
}

std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> lines;
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        if (!nl)
            nl = end;
        lines.emplace_back(p, nl);
        p = nl + 1;
    }
    return lines;
}

void BM_SplitLines(benchmark::State& state) {
    const std::string& s = text();
    for (auto _ : state) {
        std::vector<std::string> lines = splitLines(s);
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.size()));
}

void splitAndNormalise(benchmark::State& state, const std::string& s) {
    std::size_t kept = 0;
    for (auto _ : state) {
        yuesheng::NormalisedLyrics out = yuesheng::normaliseLyrics(splitLines(s), "", "");
        kept = out.lines.size();
        benchmark::DoNotOptimize(out.lines.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.size()));
    state.counters["lines_kept"] = double(kept);
}

void BM_SplitAndNormalise(benchmark::State& state) {
    splitAndNormalise(state, text());
}

void BM_SplitAndNormaliseWithOffset(benchmark::State& state) {
    splitAndNormalise(state, textWithOffset());
}

} // namespace

BENCHMARK(BM_SplitLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitAndNormalise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitAndNormaliseWithOffset)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
