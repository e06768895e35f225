"""The meaning of each result code, read from result_codes.tsv: the library's
table, which the build copies into this package and kestrelctl compiles in."""

from __future__ import annotations

import threading
from pathlib import Path
from typing import Callable

TABLE = Path(__file__).with_name("result_codes.tsv")

_rows: list[tuple[str, str, str]] | None = None
_reading = threading.Lock()


def rows() -> list[tuple[str, str, str]]:
    """The table's rows as (operations, code, meaning), read at the first use."""
    global _rows
    if _rows is None:
        with _reading:
            if _rows is None:
                try:
                    text = TABLE.read_text(encoding="utf-8")
                except FileNotFoundError as e:
                    # A bare source checkout: the build copies the table in.
                    raise FileNotFoundError(
                        e.errno, "kestrel: the result-code table is not in the package; use the "
                        "built package (build/bindings/python) or an installed one", str(TABLE)) from None
                _rows = _parse(text)
    return _rows


def _parse(text: str) -> list[tuple[str, str, str]]:
    found = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        operations, code, meaning_text = line.split("\t", 2)
        found.append((operations, code, meaning_text))
    return found


def _find(operation: str, code_matches: Callable[[str], bool], everyone: bool = False) -> str | None:
    for operations, code, meaning_text in rows():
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


def describe(operation: str, code: int) -> str:
    """'operation: result N: meaning', as kestrelctl prints it."""
    return f"{operation}: result {code}: {meaning(operation, code)}"
