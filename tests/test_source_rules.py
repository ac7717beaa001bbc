"""Rules over the C++ source that no compiler checks: vector code (intrinsics, vector types and headers, the
processor's feature macros) only in src/text/, where each kernel makes its processor's choice, and reference
counting only in src/py/, the binding layer that owns every reference."""

from __future__ import annotations

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"

# (rule, the one folder where it may appear, what it matches)
RULES = [
    (
        "vector code",
        "text",
        re.compile(
            r"\b(?:_mm\d*_\w+|__m(?:64|128|256|512)[di]?|_(?:pdep|pext|bzhi|tzcnt|lzcnt|blsr)_u\d+"
            r"|__builtin_ia32_\w+|__builtin_cpu_supports|__(?:SSE\d?(?:_\d)?|SSSE3|AVX\w*|ARM_NEON|ARM_FEATURE_SVE)__)"
            r"|#\s*include\s*[<\"]\w*(?:intrin\.h|arm_neon\.h|arm_sve\.h)[>\"]"
        ),
    ),
    (
        "reference count",
        "py",
        re.compile(r"\bPy_(?:X?INCREF|X?DECREF|X?NewRef|CLEAR|X?SETREF|IncRef|DecRef)\b"),
    ),
]

COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def violations(relative: str, source: str) -> list[tuple[int, str, str]]:
    """(line, rule, text) of each use of a rule outside its folder, in code; `relative` is the file's path
    under src/."""
    folder = relative.split("/", 1)[0]
    # Comments are blanked with their line breaks kept, so that line numbers hold.
    code = COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), source)
    found = []
    for rule, home, pattern in RULES:
        if folder == home:
            continue
        for m in pattern.finditer(code):
            found.append((code.count("\n", 0, m.start()) + 1, rule, m.group(0)))
    return found


def source_files() -> list[pathlib.Path]:
    return sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp", ".h", ".cc", ".inc"})


def test_the_tree_keeps_each_rule_in_its_folder():
    files = source_files()
    assert any(p.parent.name == "text" for p in files) and any(p.parent.name == "py" for p in files)
    found = [
        f"src/{p.relative_to(SRC).as_posix()}:{line}: {rule}: {text}"
        for p in files
        for line, rule, text in violations(p.relative_to(SRC).as_posix(), p.read_text())
    ]
    assert found == []


@pytest.mark.parametrize(
    "relative, source, expected",
    [
        ("columnar/host/llm_writer.cpp", "const __m128i x = _mm_loadu_si128(p);", ["__m128i", "_mm_loadu_si128"]),
        ("agent/rows.cpp", "  m = _mm256_movemask_epi8(x);", ["_mm256_movemask_epi8"]),
        ("agent/rows.cpp", "#include <emmintrin.h>", ["#include <emmintrin.h>"]),
        ("flat/rows.cpp", '#  include "immintrin.h"', ['#  include "immintrin.h"']),
        ("columnar/text_writer.cpp", "#if defined(__SSE2__)\n#elif defined(__AVX2__)", ["__SSE2__", "__AVX2__"]),
        ("columnar/x.cpp", "bits = _pdep_u64(a, b);", ["_pdep_u64"]),
        ("module.cpp", "static const bool y = __builtin_cpu_supports(\"avx2\");", ["__builtin_cpu_supports"]),
        ("columnar/host/reader_support.cpp", "Py_INCREF(slot.str.get());", ["Py_INCREF"]),
        ("flat/rows.cpp", "x\ny\n  Py_XDECREF(o); return Py_NewRef(p);", ["Py_XDECREF", "Py_NewRef"]),
        ("agent/host/x.cpp", "Py_CLEAR(self->x); Py_SETREF(a, b);", ["Py_CLEAR", "Py_SETREF"]),
        # Each in its own folder, in prose, or a name that only contains one.
        ("text/byte_scan.hpp", "#include <emmintrin.h>\n__m128i m = _mm_setzero_si128();", []),
        ("py/ref.hpp", "Py_XINCREF(p); Py_XDECREF(p);", []),
        ("agent/rows.cpp", "// no _mm_cmpeq_epi8 here, nor Py_INCREF\n/* __m128i\n__SSE2__ */", []),
        ("columnar/x.cpp", "int summary_mm_x = 0; Ref my_Py_INCREF;", []),
    ],
)
def test_the_checker_finds_what_breaks_a_rule(relative, source, expected):
    assert [text for _, _, text in violations(relative, source)] == expected


def test_the_checker_gives_the_line():
    assert violations("agent/x.cpp", "a\n/* b\n c */\n  Py_DECREF(o);\n") == [(4, "reference count", "Py_DECREF")]
