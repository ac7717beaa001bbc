"""A finalizer that empties a list while the module reads it never crashes the process.

Every valid call of the call table that takes a list is made again with a reference cycle whose `__del__`
clears that list, and a collector threshold low enough that the cycle is collected during the call, at each
of the first allocations the call makes. The call may succeed on what is left or raise; the process must not
crash. The calls run in a child process so that a crash fails one entry instead of the whole run.
"""

import os
import subprocess
import sys

import pytest

import _keldo_native as kn
import call_table as ct

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")

CHILD = r"""
import copy, gc, sys
import _keldo_native as kn
import call_table as ct

entry = next(e for e in ct.build(kn) if e.name == sys.argv[1])
allowed = (Exception,)

def internal_failure(e):
    return type(e).__name__ == "InternalFailure" and type(e).__bases__ == (BaseException,)

def cleared_during(fn, args, kwargs, where, threshold):
    target = copy.copy(args[where] if isinstance(where, int) else kwargs[where])
    if isinstance(where, int):
        args = args[:where] + (target,) + args[where + 1:]
    else:
        kwargs = dict(kwargs, **{where: target})

    class Clearer:
        def __del__(self):
            target.clear()

    gc.collect()
    c = Clearer()
    c.cycle = c
    del c
    gc.set_threshold(threshold)
    try:
        fn(*args, **kwargs)
    except allowed:
        pass
    except BaseException as e:
        if not internal_failure(e):
            raise
    finally:
        gc.set_threshold(700, 10, 10)

calls = 0
for call in entry.valid:
    places = [i for i, a in enumerate(call.args) if isinstance(a, list)]
    places += [k for k, v in call.kwargs.items() if isinstance(v, list)]
    for where in places:
        for threshold in range(1, 30):
            fn, _ = ct.bind(kn, entry)
            cleared_during(fn, call.args, call.kwargs, where, threshold)
            calls += 1
print(calls)
"""


def takes_a_list(entry):
    return any(isinstance(a, list) for call in entry.valid for a in (*call.args, *call.kwargs.values()))


ENTRIES = [e.name for e in ct.build(kn) if takes_a_list(e)]


@pytest.mark.parametrize("name", ENTRIES)
def test_list_emptied_by_a_finalizer_during_the_call(name):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [TOOLS, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", CHILD, name], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, f"{name}: exit {done.returncode}\n{done.stderr[-2000:]}"
    assert int(done.stdout) > 0
