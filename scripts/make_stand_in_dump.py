#!/usr/bin/env python3
"""Writes a stand-in for the public lyrics database's dump: one SQLite file with its
tables `tracks` (id, name, artist_name, album_name, duration, last_lyrics_id) and
`lyrics` (id, plain_lyrics, synced_lyrics, track_id, has_synced_lyrics, instrumental).

Titles, singers and albums mix ASCII words and Chinese words of one to three characters.
About one track in ten has an older version of its lyrics before the one last_lyrics_id
names; most tracks have synced lyrics, some only plain ones, a few are instrumental, and a
few have no lyrics at all. The same --seed gives the same file.

Lyrics have the shape of songs (stand_in_lyrics.py): 40 to 60 lines in verses and a chorus
sung three or four times, stanzas apart by a blank line. For most tracks the synced text
is the plain text line by line, each line after its time tag; for the rest it differs (no
blank lines, words changed, a line more). Each lyrics row also has its "lyricsfile": the
same lines as a YAML document with their times and the track's names.

    scripts/make_stand_in_dump.py OUT.sqlite --tracks 10000 [--seed 1]
"""

import argparse
import os
import random
import sqlite3
import sys

import stand_in_lyrics

ASCII_WORDS = (
    "love night road river moon star rain summer winter morning blue red gold silver heart "
    "dream fire light shadow ocean city home song dance little sweet wild lonely forever "
    "again yesterday tomorrow baby girl boy angel paradise storm spring autumn thunder "
    "silence memory golden broken secret midnight sunrise sunset garden window mirror "
    "letter journey highway valley mountain island desert forest echo whisper promise "
    "freedom wonder magic velvet crystal neon electric paper glass iron stone wave tide "
    "a i o x go me my we up on in to be so no oh ok"
).split()

CJK_CHARS = (
    "爱月星雨风花雪夜春秋冬夏山水海天云心梦光影火歌舞情人家路城河江湖桥船灯"
    "红蓝白黑金银青紫小大长短远近新旧美好甜苦笑泪思念等待相逢离别回忆故乡少年"
    "青春时光岁月永远明天昨日今天晚安早晨黄昏清晨孤单快乐幸福温柔勇敢自由飞翔"
    "东南西北中国上下左右前后里外高低深浅轻重慢快开关来去走跑唱听看说想要给我你他她它们的了是"
).replace(" ", "")

SURNAMES = "王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾萧田董潘袁蔡蒋余于杜叶程魏苏吕丁任沈姚卢"


def cjk_word(rng):
    return "".join(rng.choice(CJK_CHARS) for _ in range(rng.choice((1, 2, 2, 2, 3, 3))))


def title(rng):
    if rng.random() < 0.5:
        return "".join(cjk_word(rng) for _ in range(rng.randint(1, 3)))
    words = [rng.choice(ASCII_WORDS) for _ in range(rng.randint(1, 4))]
    return " ".join(w.capitalize() if rng.random() < 0.6 else w for w in words)


def singer(rng):
    r = rng.random()
    if r < 0.45:
        return rng.choice(SURNAMES) + "".join(rng.choice(CJK_CHARS) for _ in range(rng.randint(1, 2)))
    if r < 0.9:
        return " ".join(rng.choice(ASCII_WORDS).capitalize() for _ in range(rng.randint(1, 3)))
    return cjk_word(rng) + "乐队"


def lyric_line(rng):
    if rng.random() < 0.5:
        return "".join(cjk_word(rng) for _ in range(rng.randint(2, 5)))
    return " ".join(rng.choice(ASCII_WORDS) for _ in range(rng.randint(3, 8)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--tracks", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--lines", type=int, default=12,
                        help="draws per song that the names' random stream takes (keep 12: "
                             "the names of earlier files)")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    # The lyrics' own stream, so that the names stay those the same seed always gave.
    songs = stand_in_lyrics.Songs(random.Random(args.seed * 1000003 + 7))
    singers = [singer(rng) for _ in range(max(1, args.tracks // 15))]
    albums = [title(rng) for _ in range(max(1, args.tracks // 8))]
    lines = [lyric_line(rng) for _ in range(4000)]

    tmp = args.out + ".part"
    if os.path.exists(tmp):
        os.remove(tmp)
    db = sqlite3.connect(tmp)
    db.executescript(
        """
        PRAGMA journal_mode = OFF;
        PRAGMA synchronous = OFF;
        CREATE TABLE tracks (id INTEGER PRIMARY KEY, name TEXT, artist_name TEXT,
            album_name TEXT, duration FLOAT, last_lyrics_id INTEGER,
            created_at DATETIME, updated_at DATETIME);
        CREATE TABLE lyrics (id INTEGER PRIMARY KEY, plain_lyrics TEXT, synced_lyrics TEXT,
            lyricsfile TEXT, track_id INTEGER, has_plain_lyrics BOOLEAN,
            has_synced_lyrics BOOLEAN, instrumental BOOLEAN, source TEXT,
            created_at DATETIME, updated_at DATETIME);
        """
    )

    def rows():
        lyrics_id = 0
        for track_id in range(1, args.tracks + 1):
            kind = rng.random()
            versions = 2 if rng.random() < 0.1 else 1
            drafts = []
            for v in range(versions):
                lyrics_id += 1
                for _ in range(args.lines):
                    rng.choice(lines)  # the draws the names' stream has always taken
                drafts.append(lyrics_id)
            last = None if kind > 0.99 else lyrics_id
            name, artist, album = title(rng), rng.choice(singers), rng.choice(albums)
            duration = float(rng.randint(90, 420))
            lyric_rows = []
            for v, row_id in enumerate(drafts if last else []):
                if kind < 0.03:  # instrumental
                    lyric_rows.append((row_id, None, None, None, track_id, 0, 0, 1))
                    continue
                song = songs.song(duration, older=v + 1 < versions)
                plain = song.plain()
                if kind < 0.25:  # plain lyrics only
                    lyric_rows.append((row_id, plain, None, song.lyricsfile(name, artist, album,
                                       duration, synced=False), track_id, 1, 0, 0))
                else:
                    lyric_rows.append((row_id, plain, song.synced(), song.lyricsfile(
                        name, artist, album, duration, synced=True), track_id, 1, 1, 0))
            yield ((track_id, name, artist, album, duration, last), lyric_rows)

    batch_tracks, batch_lyrics = [], []

    def flush():
        db.executemany(
            "INSERT INTO tracks (id, name, artist_name, album_name, duration, last_lyrics_id)"
            " VALUES (?, ?, ?, ?, ?, ?)", batch_tracks)
        db.executemany(
            "INSERT INTO lyrics (id, plain_lyrics, synced_lyrics, lyricsfile, track_id,"
            " has_plain_lyrics, has_synced_lyrics, instrumental)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?)", batch_lyrics)
        batch_tracks.clear()
        batch_lyrics.clear()

    for track, lyric_rows in rows():
        batch_tracks.append(track)
        batch_lyrics.extend(lyric_rows)
        if len(batch_tracks) == 50000:
            flush()
            if args.tracks >= 500000:
                print("%d tracks" % track[0], file=sys.stderr, flush=True)
    flush()
    db.commit()
    db.close()
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
