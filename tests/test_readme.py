"""The README's attribute table is the module's own."""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

import attribute_table  # noqa: E402


def test_readme_attribute_table_matches_the_module():
    readme = (ROOT / "README.md").read_text()
    assert attribute_table.readme_with_table(readme) == readme, (
        "README.md's attribute table is stale: run python3 tools/attribute_table.py --write")
