"""Token rules that the typed and the dict-level counters share: piece costs, the byte estimate and the
per-record surcharge for line feeds beyond three."""

import pytest

import _keldo_native as kn

U64 = 2 ** 64
COUNTERS = [kn.count_tokens_py, kn.count_tokens, kn.count_tokens_exact_native]
ESTIMATORS = [kn.estimate_tokens_py, kn.estimate_tokens]
WITH_OVERHEAD = [kn.count_tokens_with_overhead_py, kn.count_tokens_exact_records_native]


def name(f):
    return f.__name__


@pytest.mark.parametrize("count", COUNTERS, ids=name)
@pytest.mark.parametrize("n, expected", [(1, 1), (4, 1), (5, 2), (8, 2), (9, 3), (12, 3), (13, 4),
                                         (16, 4), (17, 5), (4001, 1001)])
def test_piece_cost_steps(count, n, expected):
    assert count("x" * n) == expected
    assert count("-" * n) == expected
    assert count(" " * n) == expected


@pytest.mark.parametrize("estimate", ESTIMATORS, ids=name)
@pytest.mark.parametrize("text, expected", [("", 0), ("a", 1), ("abcd", 1), ("abcde", 2),
                                            ("日本語", 3), ("é", 1), ("x" * 4000, 1000)])
def test_estimate_counts_bytes(estimate, text, expected):
    assert estimate(text) == expected


# ASCII texts only, which both counters split alike.
@pytest.mark.parametrize("with_overhead", WITH_OVERHEAD, ids=name)
@pytest.mark.parametrize("text, overhead, expected", [
    ("a\nb\nc\nd\ne", 3, 12),
    ("a\nb\nc\nd\ne", 0, 9),
    ("a\nb\nc\nd", 100, 7),
    ("", 5, 0),
    ("", 7, 0),
    ("", U64 - 1, 0),
    ("\n" * 10, 2, 3 + 2 * 7),
    ("a\r\nb\r\nc\r\nd\r\ne", 2, 9 + 2),
    ("a\rb\rc\rd\re\r", 5, 10),
    ("x\r\n" * 5, 1, kn.count_tokens_py("x\r\n" * 5) + 2),
    ("x\r" * 9, 7, kn.count_tokens_py("x\r" * 9)),
    # modulo 2**64: one whitespace piece of five bytes (2), then 2 * (2^64 - 1) wraps around
    ("\n" * 5, U64 - 1, (2 + (U64 - 1) * 2) % U64),
    ("\n" * 6, U64 - 1, U64 - 1),
    ("a\n" * 4, U64 - 1, 7),
])
def test_overhead_per_line_feed_beyond_three(with_overhead, text, overhead, expected):
    assert with_overhead(text, overhead) == expected
    assert with_overhead(text=text, per_record_overhead=overhead) == expected


@pytest.mark.parametrize("with_overhead, count", [(kn.count_tokens_with_overhead_py, kn.count_tokens_py),
                                                  (kn.count_tokens_exact_records_native, kn.count_tokens_exact_native)],
                         ids=["typed", "dict"])
def test_overhead_default_is_three(with_overhead, count):
    text = "a\n" * 10
    assert with_overhead(text) == count(text) + 3 * 7
    assert with_overhead("a\nb\nc\nd\ne") == 12
    assert with_overhead(per_record_overhead=1, text="a\nb\nc\nd\ne") == 10


# Every function of a group refuses alike; {name} stands for the function's name.
ARGUMENT_ERRORS = [
    (COUNTERS, (None,), {}, TypeError, "argument 'text': 'NoneType' object cannot be converted to 'str'"),
    (COUNTERS, (b"abc",), {}, TypeError, "argument 'text': 'bytes' object cannot be converted to 'str'"),
    (COUNTERS, (1,), {}, TypeError, "argument 'text': 'int' object cannot be converted to 'str'"),
    (ESTIMATORS, (None,), {}, TypeError, "argument 'text': 'NoneType' object cannot be converted to 'str'"),
    (ESTIMATORS, (b"x",), {}, TypeError, "argument 'text': 'bytes' object cannot be converted to 'str'"),
    (WITH_OVERHEAD, (None,), {}, TypeError, "argument 'text': 'NoneType' object cannot be converted to 'str'"),
    (WITH_OVERHEAD, ("a", None), {}, TypeError,
     "argument 'per_record_overhead': 'NoneType' object cannot be interpreted as an integer"),
    (WITH_OVERHEAD, ("a", 1.0), {}, TypeError,
     "argument 'per_record_overhead': 'float' object cannot be interpreted as an integer"),
    (WITH_OVERHEAD, ("a", -1), {}, OverflowError, "can't convert negative int to unsigned"),
    (WITH_OVERHEAD, ("a", U64), {}, OverflowError, "int too big to convert"),
    (COUNTERS + ESTIMATORS + WITH_OVERHEAD, ("\ud800",), {}, UnicodeEncodeError, None),
    (COUNTERS + ESTIMATORS, ("a", "b"), {}, TypeError, "{name}() takes 1 positional arguments but 2 were given"),
    (COUNTERS + ESTIMATORS + WITH_OVERHEAD, (), {}, TypeError,
     "{name}() missing 1 required positional argument: 'text'"),
    (COUNTERS + ESTIMATORS, (), {"txt": "a"}, TypeError, "{name}() got an unexpected keyword argument 'txt'"),
]


@pytest.mark.parametrize("f, args, kw, exc, text", [(f, *case) for functions, *case in ARGUMENT_ERRORS
                                                    for f in functions])
def test_argument_errors(f, args, kw, exc, text):
    with pytest.raises(exc) as e:
        f(*args, **kw)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value) == text.format(name=f.__name__)
