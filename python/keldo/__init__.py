"""Python side of the keldo package; the native code lives in the top-level module ``_keldo_native``."""
