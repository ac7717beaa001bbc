"""Small host objects and byte readers that several test files use."""


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Real:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def varint(n):
    """The unsigned LEB128 varint of n."""
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(b, i):
    """An unsigned LEB128 varint of b at i: (value, index after it)."""
    shift = value = 0
    while True:
        byte = b[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, i
