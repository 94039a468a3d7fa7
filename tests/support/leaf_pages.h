#pragma once
// What dbstat says of each leaf page of a table (or an index b-tree), in the order of its
// keys: how full an import left its pages.

#include "store/sqlite_db.h"

#include <cstdint>
#include <string>
#include <vector>

namespace yuesheng::test {

/// `column` of dbstat (unused, ncell, ...) for each leaf of `table`, first key first.
inline std::vector<std::int64_t> leafPages(service::sqlite::Database& db, const std::string& table,
                                           const std::string& column) {
    std::vector<std::int64_t> values;
    service::sqlite::Statement pages =
        db.prepare("SELECT " + column + " FROM dbstat WHERE name = ?1 " +
                   "AND pagetype = 'leaf' ORDER BY path");
    pages.bind(1, table);
    while (pages.step())
        values.push_back(pages.columnInt(0));
    return values;
}

/// The sum of values.
inline std::int64_t total(const std::vector<std::int64_t>& values) {
    std::int64_t all = 0;
    for (const std::int64_t v : values)
        all += v;
    return all;
}

} // namespace yuesheng::test
