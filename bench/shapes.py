"""Record lists shaped like the data users have, seeded, beside the benchmark's 10,000 short records (S1).

- S2 long text: 20 records, each a 50 KB body of prose holding line feeds, tabs, '"', '\\', '|', ',' and ';'.
- S3 distinct non-ASCII: 10,000 records of 5 short strings, mostly distinct, in Latin with accents,
  Cyrillic, Greek, Arabic, CJK, Hangul and emoji.
- S4 nested numbers: 60 records, each with a geometry of 500 coordinate pairs (6-decimal floats) nested
  4 deep.
- S5 nested values: 20,000 API-event-like records whose `actor`, `repo` and `payload` values are small dicts
  (the payload holding a list of commits) and whose `labels` value is a list of short strings, beside 5
  scalar columns (the text and binary forms write the nested values as null).
- S6 sparse records: 10,000 records, each a random subset of 5 to 12 of the 20 keys of one schema (every key
  of one kind), in random order.
- S7 wide records: 1,000 records of the same 60 keys of mixed kinds (ints, floats, repeated and distinct
  strings, bools, None).
- S8 one record: a list of one record of 5 keys, written or read once per call (the fixed cost of a call).
- S9 distinct ASCII: S3's shape (10,000 records of 5 keys) holding 50,000 distinct 8-byte ASCII strings.
- Agent payload: 200 msg records with 5 KB contents of the same prose as S2, as flat dicts (dict-level
  functions) and as typed records (the typed functions).
"""

from __future__ import annotations

import random

from _common import make_records

PROSE_WORDS = ["the", "agent", "reads", "a", "long", "report", "and", "writes", "its", "answer", "back",
               "while", "every", "section", "holds", "numbers", "like", "3.25", "or", "1,200", "units"]
PROSE_MARKS = ["\n", "\n\n", "\t", '"quoted"', "C:\\path\\to\\file", "a|b", "x, y", "k; v", "(see p. 2)"]


def prose(size: int, rng: random.Random) -> str:
    """ASCII prose of about `size` bytes, with the bytes that the text forms escape or quote."""
    parts, total = [], 0
    while total < size:
        p = rng.choice(PROSE_MARKS) if rng.random() < 0.06 else rng.choice(PROSE_WORDS)
        parts.append(p)
        parts.append(" ")
        total += len(p) + 1
    return "".join(parts)[:size]


def s1_short_records() -> list[dict]:
    return make_records()


def s2_long_text(n: int = 20, size: int = 50_000, seed: int = 21) -> list[dict]:
    rng = random.Random(seed)
    return [{"id": i, "title": f"report {i}", "lang": "en", "body": prose(size, rng)} for i in range(n)]


SCRIPTS = [
    "àáâäãåæçèéêëìíîïñòóôöõøùúûüýÿœßğşı",
    "абвгдеёжзийклмнопрстуфхцчшщъыьэюя",
    "αβγδεζηθικλμνξοπρστυφχψω",
    "ابتثجحخدذرزسشصضطظعغفقكلمنهوي",
    "的一是不了人我在有他这中大来上国个到说们为子和地出道也时年",
    "가나다라마바사아자차카타파하거너더러머버서어저처커터퍼허",
    "😀😂🥲😍🤔🙂🚀🌍🔥✨🎉👍",
]


def s3_distinct_non_ascii(n: int = 10_000, seed: int = 31) -> list[dict]:
    rng = random.Random(seed)

    def word() -> str:
        script = rng.choice(SCRIPTS)
        text = "".join(rng.choice(script) for _ in range(rng.randrange(3, 9)))
        return text if rng.random() < 0.8 else f"{text} {rng.randrange(1000)}"

    return [{"name": word(), "city": word(), "note": word(), "tag": word(), "title": word()} for _ in range(n)]


def s4_nested_numbers(n: int = 60, pairs: int = 500, seed: int = 41) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for i in range(n):
        ring = [[round(rng.uniform(-180, 180), 6), round(rng.uniform(-90, 90), 6)] for _ in range(pairs)]
        out.append({"id": i, "name": f"area {i}",
                    "geometry": {"type": "Polygon", "coordinates": [ring]}})
    return out


EVENT_TYPES = ["PushEvent", "IssuesEvent", "WatchEvent", "ForkEvent", "PullRequestEvent", "CreateEvent"]
ACTIONS = ["opened", "closed", "started", "created", "pushed", "reopened"]
LABELS = ["bug", "docs", "perf", "ci", "help wanted", "good first issue", "wontfix", "question"]


def s5_nested_values(n: int = 20_000, seed: int = 61) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for i in range(n):
        login = f"dev{rng.randrange(3000)}"
        repo = f"org{rng.randrange(200)}/project{rng.randrange(50)}"
        commits = [{"sha": f"{rng.getrandbits(40):010x}", "message": rng.choice(PROSE_WORDS)}
                   for _ in range(rng.randrange(0, 3))]
        out.append({
            "id": 30_000_000_000 + i,
            "type": rng.choice(EVENT_TYPES),
            "actor": {"id": rng.randrange(10**7), "login": login, "url": f"https://api.example.com/users/{login}"},
            "repo": {"id": rng.randrange(10**8), "name": repo, "url": f"https://api.example.com/repos/{repo}"},
            "payload": {"action": rng.choice(ACTIONS), "size": len(commits), "commits": commits},
            "labels": rng.sample(LABELS, rng.randrange(0, 3)),
            "public": rng.random() < 0.9,
            "created_at": f"2026-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d}T"
                          f"{rng.randrange(24):02d}:{rng.randrange(60):02d}:{rng.randrange(60):02d}Z",
            "score": round(rng.uniform(0, 100), 2),
        })
    return out


# (key, kind): every key of a sparse record holds values of one kind
SPARSE_SCHEMA = [("id", "int"), ("name", "str"), ("email", "str"), ("age", "int"), ("score", "float"),
                 ("active", "bool"), ("city", "str"), ("country", "str"), ("plan", "str"), ("visits", "int"),
                 ("ratio", "float"), ("verified", "bool"), ("team", "str"), ("role", "str"),
                 ("balance", "float"), ("logins", "int"), ("theme", "str"), ("lang", "str"),
                 ("admin", "bool"), ("rank", "int")]


def _sparse_value(key: str, kind: str, rng: random.Random):
    if kind == "int":
        return rng.randrange(1_000_000)
    if kind == "str":
        return f"{key}-{rng.randrange(40)}"
    if kind == "float":
        return round(rng.uniform(-1000, 1000), 3)
    return rng.random() < 0.5


def s6_sparse(n: int = 10_000, seed: int = 71) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        keys = rng.sample(SPARSE_SCHEMA, rng.randrange(5, 13))  # a random subset in random order
        out.append({key: _sparse_value(key, kind, rng) for key, kind in keys})
    return out


def s7_wide(n: int = 1_000, width: int = 60, seed: int = 81) -> list[dict]:
    rng = random.Random(seed)
    names = [f"col_{i:02d}" for i in range(width)]

    def value(c: int):
        kind = c % 6
        if kind == 0:
            return rng.randrange(-10**6, 10**6)
        if kind == 1:
            return round(rng.uniform(0, 10_000), 4)
        if kind == 2:
            return f"v{rng.randrange(20)}"
        if kind == 3:
            return rng.random() < 0.5
        if kind == 4:
            return None if rng.random() < 0.5 else rng.randrange(100)
        return f"item-{rng.getrandbits(32):08x}"

    return [{name: value(c) for c, name in enumerate(names)} for _ in range(n)]


def s8_one_record() -> list[dict]:
    return [{"id": 1842, "name": "alice", "score": 93.25, "active": True, "city": "Lisbon"}]


ASCII_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def s9_distinct_ascii(n: int = 10_000, seed: int = 91) -> list[dict]:
    rng = random.Random(seed)
    seen: set[str] = set()

    def word() -> str:
        while True:
            text = "".join(rng.choice(ASCII_ALPHABET) for _ in range(8))
            if text not in seen:
                seen.add(text)
                return text

    return [{"name": word(), "city": word(), "note": word(), "tag": word(), "title": word()} for _ in range(n)]


def agent_payload_records(n: int = 200, size: int = 5_000, seed: int = 51) -> tuple[list[dict], list[dict]]:
    """(flat dicts, typed records) of the same msg records."""
    rng = random.Random(seed)
    flat, typed = [], []
    for i in range(n):
        content = prose(size, rng)
        role = "user" if i % 2 == 0 else "assistant"
        flat.append({"type": "msg", "id": f"m{i}", "thread_id": "t1", "step": i + 1, "role": role,
                     "turn": i // 2 + 1, "content": content, "tokens": len(content) // 4, "flagged": False})
        typed.append({"type": "msg", "id": f"m{i}", "thread_id": "t1", "step": i + 1,
                      "fields": [role, i // 2 + 1, content, len(content) // 4, False], "meta": {}})
    return flat, typed
