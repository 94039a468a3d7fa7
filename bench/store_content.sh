#!/bin/sh
# Whether two compact stores hold the same content, table by table (sqlite3's sha3_query):
# the lyrics blocks, the packed tracks, both dictionaries, the index's tables, and the meta
# but the dump's identity, which names the dump's path. For an import changed for speed,
# against a store of the import before it over the same dump.
#
#   bench/store_content.sh /tmp/a/store-300000.sqlite /tmp/b/store-300000.sqlite
set -eu
[ $# -eq 2 ] || { echo "usage: $0 STORE STORE" >&2; exit 2; }
same=0
for q in "SELECT id, data FROM blocks ORDER BY id" \
         "SELECT id, tracks, data FROM track_blocks ORDER BY id" \
         "SELECT * FROM dictionary" "SELECT * FROM track_dictionary" \
         "SELECT key, value FROM meta WHERE key <> ''dump'' ORDER BY key" \
         "SELECT * FROM rare" "SELECT * FROM postings" "SELECT * FROM counts" \
         "SELECT * FROM exact"; do
    a=$(sqlite3 -readonly "$1" "SELECT hex(sha3_query('$q'))")
    b=$(sqlite3 -readonly "$2" "SELECT hex(sha3_query('$q'))")
    if [ "$a" = "$b" ]; then
        echo "same      $q"
    else
        echo "DIFFERENT $q"
        same=1
    fi
done
exit $same
