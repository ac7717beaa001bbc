"""Prints the packages of the named extras of pyproject.toml, one extra a line, without building the project:
the build scripts install what their runs need with it.

    python3 tools/extras.py test [fuzz ...]
"""

import pathlib
import re
import sys

text = (pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml").read_text()
section = text.split("[project.optional-dependencies]", 1)[1].split("\n[", 1)[0]
for name in sys.argv[1:]:
    m = re.search(r"^%s\s*=\s*\[(.*?)\]" % re.escape(name), section, re.M | re.S)
    print(" ".join(re.findall(r'"([^"]+)"', m.group(1))))
