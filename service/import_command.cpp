/*
 * Turns the arguments after "import" into one of two runs: importing a dump into a store, or
 * applying a file of changes to an existing store. The whole list is parsed before either run
 * starts, so a wrong argument ends the command before a store is touched. The exit code tells the
 * outcomes apart: 0 for help or a full success, 1 for a run that failed, stopped early or skipped
 * broken lines, 2 for wrong arguments.
 */
#include "service/import_command.h"

#include "dump/store_import.h"
#include "dump/store_update.h"
#include "service/lyric_service.h"

#include <charconv>
#include <iostream>
#include <optional>

namespace yuesheng::service {

namespace {

// Accepts text only when all of it is one decimal number within least and most, both included.
// With "12k", from_chars stops at the k, so end falls short of the text's end and the result is
// nullopt; empty text and a value too big for long long come back as an error in ec.
std::optional<long long> number(const std::string& text, long long least, long long most) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < least || v > most)
        return std::nullopt;
    return v;
}

// Returns the exit code itself, so that a caller can report and leave in one statement.
int wrong(const std::string& why) {
    std::cerr << "yuesheng-service import: " << why << "\n(see yuesheng-service import --help)\n";
    return 2;
}

} // namespace

std::string importUsageText() {
    return "usage: yuesheng-service import DUMP STORE [options]\n"
           "       yuesheng-service import --update STORE FILE\n"
           "Reads the public lyrics database's dump once into STORE, a compact file that\n"
           "--database serves as it serves the dump. Cut short, the same command goes on\n"
           "from where it stopped. Given a newer dump, it brings STORE up to date by what\n"
           "changed. With --update, applies FILE, JSON lines of the API's record fields\n"
           "(id, trackName, artistName, albumName, duration, instrumental, plainLyrics,\n"
           "syncedLyrics), each line whole or not at all; a service serving STORE sees\n"
           "them at once.\n\n"
           "  --forms ours|tagged  how synced lyrics over plain ones are kept: their times\n"
           "                       (ours, the default) or their tags as text (tagged)\n"
           "  --level N            zstd's level, 1 to 22 (default 6, with a faster\n"
           "                       search than its own: dfast over 5 bytes)\n"
           "  --block-bytes N      lyrics a block holds before compression (default 65536)\n"
           "  --threads N          threads of the lyrics step: as many read the dump and\n"
           "                       make its entries, then compress the blocks (default 4)\n"
           "  --partition-tracks N tracks whose lyrics are sorted in memory at a time\n"
           "                       (default 32768); the staging files beside STORE go\n"
           "                       when the step ends\n";
}

int runImportCommand(const std::vector<std::string>& args) {
    ImportOptions o;
    std::vector<std::string> files;
    bool update = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes effect only when the loop reaches it: a wrong argument earlier in the list ends
        // the command first.
        if (a == "--help" || a == "-h") {
            std::cout << importUsageText();
            return 0;
        }
        if (a == "--update") {
            update = true;
            continue;
        }
        // Files and options may come in any order; only the order of the files among themselves
        // counts. A single dash does not make an option, so "-x" is taken as a file name.
        if (!a.starts_with("--")) {
            files.push_back(a);
            continue;
        }
        if (i + 1 == args.size())
            return wrong(a + " needs a value");
        const std::string& v = args[++i];
        // Each branch tests the name and the value together, so a known option with a bad value,
        // such as "--level 23", ends in the last branch like an unknown one. That test is also
        // what makes dereferencing number()'s result valid inside the branch.
        if (a == "--forms" && (v == "ours" || v == "tagged")) {
            o.forms = v == "ours" ? LyricsForms::Ours : LyricsForms::Tagged;
        } else if (a == "--level" && number(v, 1, 22)) {
            o.level = static_cast<int>(*number(v, 1, 22));
            // Even "--level 6" therefore differs from giving no level, which keeps the search that
            // ImportOptions starts with.
            o.search = {}; // the level's own
        } else if (a == "--threads" && number(v, 1, 64)) {
            o.threads = static_cast<std::size_t>(*number(v, 1, 64));
        } else if (a == "--partition-tracks" && number(v, 1, 1 << 24)) {
            o.partitionTracks = static_cast<std::size_t>(*number(v, 1, 1 << 24));
        } else if (a == "--block-bytes" && number(v, 1024, 16 << 20)) {
            o.blockBytes = static_cast<std::size_t>(*number(v, 1024, 16 << 20));
        } else {
            return wrong("unknown option or value: " + a + " " + v);
        }
    }
    // With another number of files an update falls through to the count check below, which words
    // its message by the update flag.
    if (update && files.size() == 2) {
        try {
            const UpdateSummary s = applyUpdateFile(files[0], files[1], logToStderr);
            logToStderr("updated " + std::to_string(s.applied) + " tracks of " + files[0] +
                        (s.broken ? ", skipped " + std::to_string(s.broken) + " broken lines"
                                  : std::string()));
            // Broken lines give 1 even though the other changes were applied.
            return s.broken ? 1 : 0;
        } catch (const std::exception& e) {
            std::cerr << "yuesheng-service: " << e.what() << '\n';
            return 1;
        }
    }
    if (files.size() != 2)
        return wrong(update ? "give the store and the file of changes"
                            : "give the dump and the store");
    o.dump = files[0];
    o.store = files[1];
    try {
        const ImportSummary s = importDump(o, logToStderr);
        // An import can end unfinished without an exception; the exit code then reports it and no
        // summary is logged.
        if (!s.complete)
            return 1;
        logToStderr("imported " + std::to_string(s.tracks) + " tracks into " + o.store.string() +
                    " (" + std::to_string(s.leftOut) + " of " + std::to_string(s.entries) +
                    " lyrics kept without a text that they give back)");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "yuesheng-service: " << e.what() << '\n';
        return 1;
    }
}

} // namespace yuesheng::service
