"""The shortest float digits against the C++ library's, by the differential
check of tools/float_digits_check.cpp on a small sample, and the committed
table of powers of ten against its generator."""

import importlib.util
import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
CHECK_SOURCE = REPO / "tools" / "float_digits_check.cpp"
TABLE_FILE = REPO / "src" / "text" / "pow10_table.hpp"
GENERATOR = REPO / "tools" / "gen_pow10_table.py"


# The check is a plain program: a sanitizer runtime preloaded for the
# module's own run would only slow it down.
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def compiler():
    for name in (os.environ.get("CXX"), "c++", "g++", "clang++"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


@pytest.fixture(scope="module")
def check_binary(tmp_path_factory):
    cxx = compiler()
    if cxx is None:
        pytest.skip("no C++ compiler")
    out = tmp_path_factory.mktemp("float_digits") / "float_digits_check"
    subprocess.run(
        [cxx, "-O2", "-std=c++20", "-pthread", f"-I{REPO / 'src'}", str(CHECK_SOURCE),
         str(REPO / "src" / "text" / "float_text.cpp"), "-o", str(out)],
        check=True,
        env=PLAIN_ENV,
    )
    return out


def test_digits_and_texts_match_the_library(check_binary):
    run = subprocess.run([str(check_binary), "2000000", "1000000", "3", "20"], capture_output=True, text=True,
                         env=PLAIN_ENV)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines()[-1].endswith(", 0 wrong")


def test_committed_table_is_what_the_generator_writes(tmp_path):
    spec = importlib.util.spec_from_file_location("gen_pow10_table", GENERATOR)
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    out = tmp_path / "pow10_table.hpp"
    assert generator.main(["--output", str(out)]) == 0
    assert out.read_text(encoding="utf-8") == TABLE_FILE.read_text(encoding="utf-8")
