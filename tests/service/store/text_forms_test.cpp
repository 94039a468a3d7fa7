// The folding of matching, and the text forms it is made of.

#include "core/gbk.h"
#include "store/query.h"
#include "store/text_forms.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace yuesheng::service {
namespace {

using namespace std::string_literals;

// Each row is also folded a second time: text already folded must come out unchanged, or stored
// and typed text folded a different number of times would not match.
TEST(TextForms, FoldedTextOfEachKindOfCharacter) {
    struct Row {
        const char* name;
        std::string text, folded;
    };
    // The phrase rows show that conversion looks beyond single characters: 乾 by itself simplifies
    // to 干, yet in 乾隆 it stays.
    const Row rows[] = {
        {"ASCII case", "Moon RIVER", "moon river"},
        {"full-width letters and the ideographic blank", "ＡＢＣ　Ｓｏｎｇ", "abc song"},
        {"full-width digits and signs", "Ｎｏ．１", "no.1"},
        {"other compatibility forms", "ﬁve ①", "five 1"},
        {"traditional characters", "劉若英 後來", "刘若英 后来"},
        {"a phrase converted as a phrase", "頭髮", "头发"},
        {"a character kept in its phrase", "乾隆", "乾隆"},
        {"simplified characters as they are", "周杰伦 晴天", "周杰伦 晴天"},
        {"accents are not folded", "Café", "café"},
        {"blanks of every width collapsed", " \t月亮\u3000\u3000走 ", "月亮 走"},
        {"a NUL does not end the text", "後\0來"s, "后\0来"s},
        {"broken UTF-8 read as U+FFFD", "後\xFF來", "后\uFFFD来"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(foldedText(r.text), r.folded);
        EXPECT_EQ(foldedText(r.folded), r.folded) << "folded twice, the same";
    }
    // Words are compared after folding, so ＭＯＯＮ and moon are one word. It keeps the place of its
    // first appearance, ahead of 后来.
    EXPECT_EQ(Query("ＭＯＯＮ　後來 moon").words(), (std::vector<std::string>{"moon", "后来"}));
}

// Titles the folding only lowers and spaces, with one scan, fold as through every form.
TEST(TextForms, TheShortWayForTextTheFormsKeepFoldsAsTheLongWay) {
    struct Row {
        const char* name;
        std::string text;
        // False means only that the long way is needed, not that the text will change: 乾隆 is false
        // and still folds to itself.
        bool ownForms; // the short way is taken
    };
    // The cut-off row ends in two bytes of a three-byte character, so the scan must notice a
    // sequence that runs past the end. A NUL is an ordinary character here and does not stop the
    // scan.
    const Row rows[] = {
        {"simplified characters and ASCII", "周杰伦 Sunny Day 晴天", true},
        {"tabs and runs of blanks", "\t月亮  代表\t我的心 ", true},
        {"the rarer ideographs of extension A", "\u3400\u4DB5 x", true},
        {"a traditional character", "劉若英 後來", false},
        {"a character that begins a phrase of the tables", "乾隆", false},
        {"a traditional character after ASCII", "ABC 後", false},
        {"full-width letters", "ＡＢＣ", false},
        {"the ideographic blank", "月亮\u3000走", false},
        {"kana and hangul", "さくら 사랑", false},
        {"accents", "Café", false},
        {"broken UTF-8", "月\xFF亮", false},
        {"a cut-off character at the end", "月\xE4\xBA", false},
        {"a NUL", "月\0亮"s, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Checked apart from the result, because both ways give the same text and a wrong choice
        // would not show in it.
        EXPECT_EQ(isOwnFoldedScript(r.text), r.ownForms);
        // The order matters, from the inside out: the compatibility form first turns ＡＢＣ into ABC
        // and the ideographic blank into a plain one, so that the ASCII lowering and the
        // collapsing of blanks can then act on them.
        const std::string longWay =
            normaliseBlanks(simplifiedChinese(asciiLowerBytes(compatibilityForm(r.text))));
        EXPECT_EQ(foldedText(r.text), longWay);
    }
}

// Each form changes one thing: the script conversions leave width alone, and the compatibility
// form leaves the script alone. Folding is what joins them.
TEST(TextForms, BothScriptsAndWidthsKeptOutsideTheFolding) {
    EXPECT_EQ(simplifiedChinese("後來的我們"), "后来的我们");
    EXPECT_EQ(traditionalChinese("后来的我们"), "後來的我們");
    EXPECT_EQ(traditionalChinese("ＡＢＣ"), "ＡＢＣ") << "width as it is";
    EXPECT_EQ(compatibilityForm("後來"), "後來") << "script as it is";
    EXPECT_EQ(simplifiedChinese("\xE5"), "\uFFFD") << "a cut-off character";
}

TEST(TextForms, OneConverterServesManyThreadsAtOnce) {
    const std::vector<std::string> texts = {"劉若英 後來", "周杰倫 稻香", "頭髮亂了",
                                            "ＡＢＣ　Ｓｏｎｇ"};
    // Worked out on one thread before the others start, then only read, as the texts are.
    std::vector<std::string> expected;
    for (const std::string& t : texts)
        expected.push_back(foldedText(t));
    // One slot for each thread, so the threads count their mismatches without a lock and the check
    // is made once, after the joins.
    std::vector<int> wrong(16, 0);
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop moves on while the thread runs.
    for (std::size_t i = 0; i < wrong.size(); ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 500; ++n)
                for (std::size_t k = 0; k < texts.size(); ++k)
                    wrong[i] += foldedText(texts[k]) != expected[k];
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

} // namespace
} // namespace yuesheng::service
