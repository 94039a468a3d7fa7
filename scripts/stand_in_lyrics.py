"""Lyrics of the shape of songs for the stand-in dump (make_stand_in_dump.py).

A song is 40 to 60 lines: two or three verses and a chorus sung three or four times, with a
bridge in some, stanzas apart by a blank line. Its words come from a vocabulary of a few
thousand made-up ASCII words and a few hundred Chinese characters, each drawn with a
falling (Zipf-like) weight, most of a song's words from a small set of its own, as a song
keeps to its subject. Times start 5 to 25 s in, 2.5 to 5.5 s a line, longer over a gap.

How its synced text stands to its plain text (a song's `shape`):
  same      each plain line after its time tag, blank lines tagged too ("[01:02.03] ")
  noblanks  the same without the blank lines
  edited    some lines differ (a word or its case), and a tagged empty line ends it
"""

import itertools
import json

CONSONANTS = "b c d f g h j k l m n p r s t v w y z ch sh th st tr br gr pl".split()
VOWELS = "a e i o u ay ee oo ou ai ie".split()
CJK = (
    "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过"
    "家学对可她里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本"
    "见经头面公同三已老从动两长知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己"
    "话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使教西再平"
    "真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑性通目华报"
    "立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务"
    "制解各任至清物台象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科"
    "怎元社术结六功指思非流每青管夫连远资队跟带花快条院变联言权往展该领传近留红治决周保达办运"
    "武半候七必城父强步完革深区即求品士转量空甚众技轻程告江语英基派满式李息写呢识极令黄德收脸"
    "钱党倒未持取设始版双历越史商千片容研像找友孩站广改议形委早房音火际则首单据导影失拿网香似"
    "斯专石若兵弟谁校读志飞观争究包组造落视济喜离虽坏兴切妈陈夜雨梦泪歌舞云雪春秋冬夏等待"
)


def weights(n, skew=1.05):
    return list(itertools.accumulate(1.0 / (r + 1) ** skew for r in range(n)))


class Songs:
    def __init__(self, rng):
        self.rng = rng
        words = set()
        while len(words) < 6000:
            words.add("".join(rng.choice(CONSONANTS) + rng.choice(VOWELS)
                              for _ in range(rng.choice((1, 1, 2, 2, 2, 3)))))
        self.ascii = sorted(words)
        rng.shuffle(self.ascii)
        self.ascii_weights = weights(len(self.ascii))
        self.cjk = list(dict.fromkeys(CJK))
        rng.shuffle(self.cjk)
        self.cjk_weights = weights(len(self.cjk), 0.9)

    def song(self, duration, older=False):
        return Song(self, duration, older)


class Song:
    def __init__(self, songs, duration, older):
        rng = songs.rng
        self.rng = rng
        self.chinese = rng.random() < 0.5
        pool, w = (songs.cjk, songs.cjk_weights) if self.chinese else (songs.ascii, songs.ascii_weights)
        self.pool, self.pool_weights = pool, w
        self.own = rng.choices(pool, cum_weights=w, k=12 if self.chinese else 30)
        parts = ["verse", "chorus", "verse", "chorus"]
        if rng.random() < 0.5:
            parts.append("bridge")
        parts += ["chorus"] * rng.randint(1, 2)
        chorus = rng.randint(4, 6)
        while True:  # the stanzas' lengths first: lines are only drawn for a fitting song
            sizes = [chorus if p == "chorus" else
                     rng.randint(2, 4) if p == "bridge" else rng.randint(4, 8) for p in parts]
            if 40 <= sum(sizes) <= 60:
                break
            if sum(sizes) < 40:
                parts.insert(2, "verse")
            elif len(parts) > 5:
                parts.pop(2)
        chorus_lines = [self.line() for _ in range(chorus)]
        stanzas = [chorus_lines if p == "chorus" else [self.line() for _ in range(n)]
                   for p, n in zip(parts, sizes)]
        if older:  # an earlier draft: some lines not yet as they are now
            stanzas = [[self.line() if rng.random() < 0.2 else l for l in s] for s in stanzas]
        self.stanzas = [list(s) for s in stanzas]
        r = rng.random()
        self.shape = "same" if r < 0.65 else "noblanks" if r < 0.8 else "edited"
        # A time for each line, blank ones too (where the gap starts).
        t = rng.uniform(5, 25)
        self.times = []
        for s in self.stanzas:
            for _ in s:
                self.times.append(t)
                t += rng.uniform(2.5, 5.5)
            self.times.append(t)  # the blank line after the stanza
            t += rng.uniform(3, 8)
        self.duration = duration

    def line(self):
        rng = self.rng
        if self.chinese:
            n = rng.randint(5, 12)
        else:
            n = rng.randint(4, 9)
        own = rng.choices(self.own, k=n)
        drawn = rng.choices(self.pool, cum_weights=self.pool_weights, k=n)
        picked = [o if rng.random() < 0.6 else d for o, d in zip(own, drawn)]
        if self.chinese:
            text = "".join(picked)
            if rng.random() < 0.3:
                cut = rng.randint(2, len(text) - 2)
                text = text[:cut] + " " + text[cut:]
            return text
        text = " ".join(picked)
        text = text[0].upper() + text[1:]
        return text + ("," if rng.random() < 0.15 else "")

    def plain(self):
        return "\n\n".join("\n".join(s) for s in self.stanzas)

    def tagged(self):
        """(time, text) of each line, blank ones as "" (none after the last stanza)."""
        out, i = [], 0
        for k, s in enumerate(self.stanzas):
            for line in s:
                out.append((self.times[i], line))
                i += 1
            if k + 1 < len(self.stanzas):
                out.append((self.times[i], ""))
            i += 1
        return out

    def synced(self):
        lines = self.tagged()
        if self.shape == "noblanks":
            lines = [(t, l) for t, l in lines if l]
        elif self.shape == "edited":
            rng = self.rng
            lines = [(t, edited(rng, l) if l and rng.random() < 0.15 else l) for t, l in lines]
            lines.append((self.times[-1], ""))
        return "\n".join("[%s] %s" % (stamp(t), l) if l else "[%s] " % stamp(t)
                         for t, l in lines)

    def lyricsfile(self, title, artist, album, duration, synced):
        q = lambda s: json.dumps(s, ensure_ascii=False)
        out = ['version: "1.0"', "metadata:", "  title: " + q(title), "  artist: " + q(artist),
               "  album: " + q(album), "  duration_ms: %d" % int(duration * 1000),
               "  instrumental: false", "  synced: " + ("true" if synced else "false"), "lines:"]
        tagged = self.tagged()
        for k, (t, l) in enumerate(tagged):
            out.append("  - text: " + q(l))
            if synced:
                end = tagged[k + 1][0] if k + 1 < len(tagged) else t + 4
                out.append("    start_ms: %d" % int(t * 1000))
                out.append("    end_ms: %d" % int(end * 1000))
        return "\n".join(out) + "\n"


def stamp(seconds):
    cs = int(round(seconds * 100))
    return "%02d:%02d.%02d" % (cs // 6000, cs // 100 % 60, cs % 100)


def edited(rng, line):
    if rng.random() < 0.5:
        return line.lower() if line != line.lower() else line.upper()
    words = line.split(" ")
    words[rng.randrange(len(words))] = "oh"
    return " ".join(words)
