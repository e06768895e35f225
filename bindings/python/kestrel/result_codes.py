"""The meaning of each result code and the reason for each errno a failed call
leaves, read from result_codes.tsv: the library's table, which the build copies
into this package and kestrelctl compiles in. A source checkout
(PYTHONPATH=bindings/python) reads the library's own copy."""

from __future__ import annotations

import errno as _errno
import os
from pathlib import Path
from typing import Callable

_NAME = "result_codes.tsv"
_PACKAGE = Path(__file__).resolve().parent
# Beside the package (built or installed), else library/ of the source checkout
# the package sits in (bindings/python/kestrel).
PLACES = (_PACKAGE / _NAME, _PACKAGE.parent.parent.parent / "library" / _NAME)


def _locate() -> Path:
    for place in PLACES:
        if place.is_file():
            return place
    raise ImportError(
        f"kestrel: the result-code table {_NAME} is neither in the package ({PLACES[0]}) nor in a "
        f"source checkout ({PLACES[1]}); use the built package (build/bindings/python), an "
        "installed one, or bindings/python of a whole source tree")


# Read at import, so that a missing table shows now and not at the first error.
TABLE = _locate()


def _parse(text: str) -> list[tuple[str, str, str]]:
    found = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        operations, code, meaning_text = line.split("\t", 2)
        found.append((operations, code, meaning_text))
    return found


_rows = _parse(TABLE.read_text(encoding="utf-8"))


def rows() -> list[tuple[str, str, str]]:
    """The table's rows as (operations, code, meaning)."""
    return _rows


def _find(operation: str, code_matches: Callable[[str], bool], everyone: bool = False) -> str | None:
    for operations, code, meaning_text in _rows:
        named = operations == "*" if everyone else operation in operations.split(",")
        if named and code_matches(code):
            return meaning_text
    return None


def meaning(operation: str, code: int) -> str:
    """What `code` means when the export `operation` returns it."""
    exact = lambda field: field == str(code)  # noqa: E731
    found = _find(operation, exact)
    if found is None and 1 <= code <= 255:
        found = _find(operation, lambda field: field == "status")
    if found is None:
        found = _find(operation, exact, everyone=True)
    return found if found is not None else "unknown result"


def reason(operation: str, err: int) -> str | None:
    """Why `operation` failed, from the errno it left: the operation's own row
    for that errno, then the * row, then the system's text. None for 0."""
    if not err:
        return None

    def named(field: str) -> bool:
        # By value: EAGAIN and EWOULDBLOCK, say, are one number.
        return field[:1] == "E" and field.isupper() and getattr(_errno, field, None) == err

    found = _find(operation, named) or _find(operation, named, everyone=True)
    return found if found is not None else os.strerror(err)


def describe(operation: str, code: int, err: int = 0) -> str:
    """'operation: result N: why', as kestrelctl prints it: the errno's reason
    when the call left one, else what the code means."""
    return f"{operation}: result {code}: {reason(operation, err) or meaning(operation, code)}"
