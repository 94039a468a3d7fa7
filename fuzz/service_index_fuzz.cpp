// The service's reading of one LRC file for its index: what it reads is valid UTF-8, GBK
// read as such gives its bytes back, and only a file with a time tag is taken.
#include "core/text_codec.h"
#include "folder/lrc_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace yuesheng;
    using namespace yuesheng::service;
    // file name NUL bytes
    const auto [fileName, bytes] = fuzz::splitAtNul(fuzz::bytesOf(data, size));

    std::string why;
    const auto decoded = decodeLrcBytes(bytes, why);
    if (!decoded) {
        FUZZ_CHECK(!why.empty());
    } else {
        const auto& [text, charset] = *decoded;
        const std::string_view body = bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
        FUZZ_CHECK(isValidUtf8(text));
        FUZZ_CHECK(text.find('\0') == std::string::npos);
        FUZZ_CHECK((charset == Charset::Gbk ? utf8ToGbk(text) : text) == body);
    }

    std::string whyNot;
    const auto described = describeLrc(bytes, fileName, whyNot);
    if (!described) {
        FUZZ_CHECK(!whyNot.empty());
        return 0;
    }
    FUZZ_CHECK(decoded && described->charset == decoded->second);
    FUZZ_CHECK(isValidUtf8(described->title) && isValidUtf8(described->singer));
    // A time tag: '[' and a digit.
    const std::string& text = decoded->first;
    bool timed = false;
    for (std::size_t i = text.find('['); i != std::string::npos && !timed;
         i = text.find('[', i + 1))
        timed = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
    FUZZ_CHECK(timed);
    return 0;
}
