"""Prints the README's table of module attributes from the built module.

Usage: python tools/attribute_table.py [--write]   (--write replaces the table in README.md)
"""

from __future__ import annotations

import pathlib
import sys

import _keldo_native as kn
from registry_order import REGISTRY_ORDER

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEGIN, END = "<!-- attributes -->", "<!-- /attributes -->"


def table() -> str:
    rows = ["| # | attribute | kind |", "|---|---|---|"]
    for i, name in enumerate(REGISTRY_ORDER, 1):
        if name not in kn.__all__:
            rows.append(f"| {i} | `{name}` | not built yet |")
            continue
        obj = getattr(kn, name)
        if isinstance(obj, str):
            rows.append(f'| {i} | `{name}` | constant "{obj}" |')
        elif isinstance(obj, type):
            rows.append(f"| {i} | `{name}{obj.__text_signature__}` | class |")
        else:
            rows.append(f"| {i} | `{name}{obj.__text_signature__}` | function |")
    return "\n".join(rows)


def readme_with_table(readme: str) -> str:
    head, rest = readme.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    return f"{head}{BEGIN}\n{table()}\n{END}{tail}"


if __name__ == "__main__":
    path = ROOT / "README.md"
    if "--write" in sys.argv:
        path.write_text(readme_with_table(path.read_text()))
    else:
        print(table())
