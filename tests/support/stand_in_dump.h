#pragma once
// A stand-in for the public lyrics database's dump, made by scripts/make_stand_in_dump.py.

#include <filesystem>

namespace yuesheng::test {

/// Writes a dump of that many tracks (the same seed, the same file); throws when the
/// script fails.
void makeStandInDump(const std::filesystem::path& file, long tracks, int seed = 1);

} // namespace yuesheng::test
