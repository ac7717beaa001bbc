"""The README's generated tables: each stands between a begin and an end marker, and its tool either prints
it or, with --write, puts it in the README."""

from __future__ import annotations

import pathlib
import sys
from typing import Callable

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def with_table(readme: str, begin: str, end: str, table: str) -> str:
    """The README text with the table between the markers replaced."""
    head, rest = readme.split(begin, 1)
    _, tail = rest.split(end, 1)
    return f"{head}{begin}\n{table}\n{end}{tail}"


def main(begin: str, end: str, table: Callable[[], str]) -> None:
    if "--write" in sys.argv:
        README.write_text(with_table(README.read_text(), begin, end, table()))
    else:
        print(table())
