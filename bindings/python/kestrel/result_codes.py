"""The meaning of each result code, read from result_codes.tsv (the one table
that kestrelctl compiles in as well)."""

from pathlib import Path

_TABLE = Path(__file__).with_name("result_codes.tsv")


def _rows():
    rows = []
    for line in _TABLE.read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        operations, code, meaning = line.split("\t", 2)
        rows.append((operations, code, meaning))
    return rows


_ROWS = _rows()


def _find(operation, code_matches, everyone=False):
    for operations, code, meaning in _ROWS:
        named = operations == "*" if everyone else operation in operations.split(",")
        if named and code_matches(code):
            return meaning
    return None


def meaning(operation, code):
    """What `code` means when the export `operation` returns it."""
    exact = lambda field: field == str(code)  # noqa: E731
    found = _find(operation, exact)
    if found is None and 1 <= code <= 255:
        found = _find(operation, lambda field: field == "status")
    if found is None:
        found = _find(operation, exact, everyone=True)
    return found if found is not None else "unknown result"


def describe(operation, code):
    """'operation: result N: meaning', as kestrelctl prints it."""
    return f"{operation}: result {code}: {meaning(operation, code)}"
