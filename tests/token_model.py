"""The pre-tokenizer written out rule by rule, for both agent implementations: the typed side makes
every non-ASCII character a piece of its own, the dict-level side counts non-ASCII bytes as letters."""


def piece_lengths(text: str, non_ascii_is_letter: bool) -> list[int]:
    """Byte lengths of the pieces of text."""
    b = text.encode()
    n = len(b)

    def letter(c):
        return 65 <= c <= 90 or 97 <= c <= 122 or (non_ascii_is_letter and c >= 0x80)

    def digit(c):
        return 48 <= c <= 57

    def space(c):
        return c in (0x20, 0x09, 0x0A, 0x0C, 0x0D)

    def own_piece(c):
        return not non_ascii_is_letter and c >= 0x80

    out = []
    i = 0
    while i < n:
        c = b[i]
        j = i + 1
        if c == 0x27 and i + 1 < n and b[i + 1] in b"dmst":
            j = i + 2
        elif c == 0x27 and i + 2 < n and b[i + 1:i + 3] in (b"ll", b"re", b"ve"):
            j = i + 3
        elif letter(c):
            while j < n and letter(b[j]):
                j += 1
        elif own_piece(c):
            j = min(n, i + (2 if c < 0xE0 else 3 if c < 0xF0 else 4))
        elif digit(c):
            while j < n and j - i < 3 and digit(b[j]):
                j += 1
        elif space(c):
            while j < n and space(b[j]):
                j += 1
        else:
            while j < n and not (letter(b[j]) or digit(b[j]) or space(b[j]) or own_piece(b[j])):
                j += 1
        out.append(j - i)
        i = j
    return out


def cost(n: int) -> int:
    return 1 if n < 5 else 2 if n < 9 else -(-n // 4)


def reference_count(text: str, non_ascii_is_letter: bool) -> int:
    return sum(cost(n) for n in piece_lengths(text, non_ascii_is_letter))
