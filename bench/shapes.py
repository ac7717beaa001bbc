"""Record lists shaped like the data users have, seeded, beside the benchmark's 10,000 short records (S1).

- S2 long text: 20 records, each a 50 KB body of prose holding line feeds, tabs, '"', '\\', '|', ',' and ';'.
- S3 distinct non-ASCII: 10,000 records of 5 short strings, mostly distinct, in Latin with accents,
  Cyrillic, Greek, Arabic, CJK, Hangul and emoji.
- S4 nested numbers: 60 records, each with a geometry of 500 coordinate pairs (6-decimal floats) nested
  4 deep.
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
