"""Host classes that ``_keldo_native`` looks up at each use."""

from __future__ import annotations


class ContextBudgetExceededError(Exception):
    """Raised when the context used by a payload exceeds its context window."""

    def __init__(self, context_window: int, context_used: int) -> None:
        super().__init__(context_window, context_used)
        self.context_window = context_window
        self.context_used = context_used

    def __str__(self) -> str:
        return (
            f"context budget exceeded: {self.context_used} tokens used, "
            f"context window is {self.context_window}"
        )


class ValidationError:
    """One finding of structured payload validation (returned, never raised)."""

    __slots__ = ("message", "row", "field", "expected", "got", "hint")

    def __init__(self, message: str, row: int | None = None, field: str | None = None,
                 expected: str | None = None, got: str | None = None, hint: str | None = None) -> None:
        self.message = message
        self.row = row
        self.field = field
        self.expected = expected
        self.got = got
        self.hint = hint

    def __str__(self) -> str:
        where = []
        if self.row is not None:
            where.append(f"row {self.row}")
        if self.field is not None:
            where.append(f"field {self.field!r}")
        text = self.message if not where else f"{', '.join(where)}: {self.message}"
        if self.expected is not None or self.got is not None:
            text += f" (expected {self.expected!r}, got {self.got!r})"
        if self.hint is not None:
            text += f"; hint: {self.hint}"
        return text

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"ValidationError({fields})"
