"""The readers that build nested results hold the cycle collector off while they read: they must leave it
as they found it, on success and on error, and a collection right after must find nothing of theirs."""

import gc

import pytest

import _keldo_native as kn
from builders import MSG

NESTED = [{"id": i, "geometry": [[[float(i), -1.5], [2.25, float(j)]] for j in range(40)], "tags": {"k": [i]}}
          for i in range(300)]


def llm_text():
    return kn.encode_keldo_llm_native(NESTED)


def payload_text():
    return kn.encode_agent_payload_native([MSG] * 50)


READERS = [
    pytest.param(kn.decode_keldo_llm_native, llm_text, "no L| here", ValueError, id="llm"),
    pytest.param(kn.decode_agent_payload_native, payload_text, "not a payload", ValueError, id="flat payload"),
    pytest.param(lambda t: kn.decode_agent_stream_native(t.splitlines()), payload_text, "not a payload",
                 ValueError, id="flat stream"),
    pytest.param(kn.decode_payload_py, payload_text, "not a payload", RuntimeError, id="typed payload"),
]


@pytest.fixture
def collector():
    was = gc.isenabled()
    yield
    gc.enable() if was else gc.disable()


@pytest.mark.parametrize("read, good, bad, error", READERS)
@pytest.mark.parametrize("enabled", [True, False])
def test_reader_leaves_the_collector_as_it_was(collector, read, good, bad, error, enabled):
    text = good()
    gc.enable() if enabled else gc.disable()
    result = read(text)
    assert gc.isenabled() is enabled
    with pytest.raises(error):
        read(bad)
    assert gc.isenabled() is enabled
    # What was read is a tree: freed by reference counts, nothing for the collector.
    gc.collect()
    del result
    assert gc.collect() == 0


def test_llm_reader_result_is_whole_after_collections(collector):
    gc.enable()
    result = kn.decode_keldo_llm_native(llm_text())
    gc.collect()
    assert result == NESTED
