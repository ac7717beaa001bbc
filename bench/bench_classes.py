"""The dict classes and the stream encoder on 100,000 records, against the single encodings.

KeldoDictNative builds the text, the pooled binary and the raw binary at once; its figure is
compared with the sum of the three single encodings (the raw binary costs what a pooled one
costs, so it is timed as a second encode_binary_records_native). The stream encoder is compared
with encode_binary_records_native, whose payload it reproduces.
"""

import _keldo_native as kn
from _common import best_time, make_records

TARGET = 1.5


def main() -> None:
    records = make_records(100_000)
    n = len(records)

    def dict_native():
        d = kn.KeldoDictNative(records)
        return d.encode_text(), d.encode_binary(), d.encode_binary_pooled()

    def stream():
        e = kn.KeldoStreamEncoder()
        e.feed_records(records)
        return e.finish()

    def stream_by_record():
        e = kn.KeldoStreamEncoder()
        for r in records:
            e.feed_record(r)
        return e.finish()

    rows = {
        "KeldoDictNative(data) + getters": dict_native,
        "KeldoDictFullNative(data)": lambda: kn.KeldoDictFullNative(records),
        "encode_text_records_native": lambda: kn.encode_text_records_native(records),
        "encode_binary_records_native": lambda: kn.encode_binary_records_native(records),
        "KeldoStreamEncoder feed_records+finish": stream,
        "KeldoStreamEncoder feed_record x n+finish": stream_by_record,
    }
    times = {name: best_time(fn, repeat=5) for name, fn in rows.items()}
    print(f"\nDict classes and stream encoder ({n:,} records)")
    print(f"  {'operation':<44}{'records/s':>14}{'ms/call':>10}")
    for name, t in times.items():
        print(f"  {name:<44}{n / t:>14,.0f}{t * 1e3:>10.2f}")

    text = times["encode_text_records_native"]
    binary = times["encode_binary_records_native"]
    singles = text + 2 * binary
    for name in ("KeldoDictNative(data) + getters", "KeldoDictFullNative(data)"):
        ratio = times[name] / singles
        verdict = "within" if ratio <= TARGET else "OVER"
        print(f"  {name}: {ratio:.2f}x the three single encodings "
              f"({singles * 1e3:.2f} ms; target <= {TARGET}x, {verdict})")
    for name in ("KeldoStreamEncoder feed_records+finish", "KeldoStreamEncoder feed_record x n+finish"):
        print(f"  {name}: {times[name] / binary:.2f}x encode_binary_records_native")


if __name__ == "__main__":
    main()
