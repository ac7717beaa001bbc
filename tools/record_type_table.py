"""Prints the README's table of agent record types, read from the built module's schema.

Nothing of the schema is written here: the types come from `record_types_py`, the field names from the keys
of a dict-level record read back from a row of defaults, the kinds from the defaults `fill_defaults_py` gives,
the required flags from whether the row reader refuses the null token in that column, and the allowed words
of an enumerated field from the validator's finding for a value outside its list.

Usage: python tools/record_type_table.py [--write]   (--write replaces the table in README.md)
"""

from __future__ import annotations

import _keldo_native as kn
import readme_tables

BEGIN, END = "<!-- record-types -->", "<!-- /record-types -->"
COMMON = ("type", "id", "thread_id", "step")
PROBE = "\x00not-a-word"


def record(rtype: str, fields: list) -> dict:
    return {"type": rtype, "id": "a", "thread_id": "t", "step": 1, "fields": fields, "meta": {}}


def defaults_and_names(rtype: str) -> tuple[list, list[str]]:
    """The default fields of a record type and their names, in row order."""
    defaults = kn.fill_defaults_py({}, [record(rtype, [])])[0]["fields"]
    row = kn.encode_record_py(record(rtype, defaults))
    return defaults, [k for k in kn.decode_agent_record_native(row) if k not in COMMON]


def schema(rtype: str) -> list[tuple[str, str, bool, list[str] | None]]:
    """(name, kind, required, allowed words or None) of each field of a record type, in row order."""
    defaults, names = defaults_and_names(rtype)
    row = kn.encode_record_py(record(rtype, defaults))
    if len(names) != len(defaults) or len(defaults) != kn.field_count_py(rtype) - len(COMMON):
        raise SystemExit(f"{rtype}: field names, defaults and field_count_py disagree")
    out = []
    for pos, (name, default) in enumerate(zip(names, defaults)):
        cols = row.split("|")
        cols[len(COMMON) + pos] = "N"
        try:
            kn.decode_record_py("|".join(cols))
            required = False
        except RuntimeError:
            required = True
        probe = list(defaults)
        probe[pos] = PROBE
        error = kn.validate_payload_from_parts({}, [record(rtype, probe)])["error"]
        words = error["expected"].split(" / ") if error and error["field"] == name and error["got"] == PROBE \
            else None
        out.append((name, type(default).__name__, required, words))
    return out


def table() -> str:
    rows = ["| type | # | field | kind | required | allowed words |", "|---|---|---|---|---|---|"]
    for rtype in kn.record_types_py():
        for pos, (name, kind, required, words) in enumerate(schema(rtype), 1):
            allowed = ", ".join(f"`{w}`" for w in words) if words else ""
            rows.append(f"| `{rtype}` | {pos} | `{name}` | {kind} | {'yes' if required else 'no'} | {allowed} |")
    return "\n".join(rows)


def readme_with_table(readme: str) -> str:
    return readme_tables.with_table(readme, BEGIN, END, table())


if __name__ == "__main__":
    readme_tables.main(BEGIN, END, table)
