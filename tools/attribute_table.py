"""Prints the README's table of module attributes from the built module.

Usage: python tools/attribute_table.py [--write]   (--write replaces the table in README.md)
"""

from __future__ import annotations

import _keldo_native as kn
import readme_tables
from registry_order import REGISTRY_ORDER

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
    return readme_tables.with_table(readme, BEGIN, END, table())


if __name__ == "__main__":
    readme_tables.main(BEGIN, END, table)
