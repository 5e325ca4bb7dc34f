"""SQL text on the client's side: the first keyword of a statement, and the
"?" placeholders that this client fills in itself.

The protocol carries SQL text only, with no parameters, so parameters are
written into the text as SQL literals: texts quoted with '' doubled, numbers
as literals (a negative one in parentheses, so that "10-?" can never become
the comment "10--5"), bytes as X'..' hex, None as NULL. The text is scanned
the way SQLite reads it, so a "?" inside a string literal, a quoted name or a
comment is not a placeholder. Plain functions; safe from any thread.
"""

import datetime
import math
import re

from . import errors

# One token that matters to the scan: a string literal, a quoted name (three
# quoting styles), a comment, or a placeholder. Each quoted form may run to
# the end of the text unterminated.
_TOKEN = re.compile(
    r"""'[^']*(?:''[^']*)*'?"""
    r'''|"[^"]*(?:""[^"]*)*"?'''
    r"""|`[^`]*(?:``[^`]*)*`?"""
    r"""|\[[^\]]*\]?"""
    r"""|--[^\n]*"""
    r"""|/\*.*?(?:\*/|\Z)"""
    r"""|\?[0-9]*""",
    re.S,
)

# Whitespace and comments before the first keyword, then the keyword.
_FIRST_WORD = re.compile(r"(?:\s+|--[^\n]*|/\*.*?(?:\*/|\Z))*([A-Za-z_]+)", re.S)

# ROLLBACK [TRANSACTION] TO ...: back to a savepoint, the transaction stays.
_ROLLBACK_TO = re.compile(
    r"(?:\s+|--[^\n]*|/\*.*?(?:\*/|\Z))*ROLLBACK(?:\s+TRANSACTION)?\s+TO\b", re.S | re.I)

_CLOSED_FORMS = (
    re.compile(r"'(?:[^']|'')*'", re.S),
    re.compile(r'"(?:[^"]|"")*"', re.S),
    re.compile(r"`(?:[^`]|``)*`", re.S),
    re.compile(r"\[[^\]]*\]", re.S),
    re.compile(r"/\*.*\*/", re.S),
)

_INT64_MIN = -(1 << 63)
_INT64_MAX = (1 << 63) - 1


def first_keyword(sql):
    """The statement's first keyword in upper case, skipping whitespace and
    comments; "" when the text starts with anything else."""
    match = _FIRST_WORD.match(sql)
    return match.group(1).upper() if match else ""


_RETURNING = re.compile(r"\bRETURNING\b", re.I)


def has_returning(sql):
    """True when the word RETURNING stands in the statement outside its
    literals, quoted names and comments: a write that returns rows."""
    return _RETURNING.search(_TOKEN.sub(" ", sql)) is not None


def transaction_effect(sql):
    """What a statement does to the transaction, read from its first
    keywords: True for BEGIN and SAVEPOINT (which opens a transaction when
    none is open), False for COMMIT, END and ROLLBACK (but not ROLLBACK TO
    a savepoint), None for anything else."""
    keyword = first_keyword(sql)
    if keyword in ("BEGIN", "SAVEPOINT"):
        return True
    if keyword in ("COMMIT", "END") or (keyword == "ROLLBACK" and not _ROLLBACK_TO.match(sql)):
        return False
    return None


class Template:
    """A statement split at its "?" placeholders.

    ``count`` is the number of placeholders; ``open_end`` is true when the
    text ends inside a string literal, a quoted name or a block comment, and
    ``line_comment_end`` when it ends inside a "--" comment (so that text
    joined after it must start on a new line).
    """

    __slots__ = ("pieces", "count", "open_end", "line_comment_end")

    def __init__(self, sql):
        pieces = []
        start = 0
        last = None
        for match in _TOKEN.finditer(sql):
            token = match.group()
            last = match
            if token[0] != "?":
                continue
            if len(token) > 1:
                raise errors.NotSupportedError(
                    "numbered parameters such as %s are not supported; use ?" % token)
            pieces.append(sql[start:match.start()])
            start = match.end()
        pieces.append(sql[start:])
        self.pieces = pieces
        self.count = len(pieces) - 1
        self.open_end = False
        self.line_comment_end = False
        if last is not None and last.end() == len(sql):
            token = last.group()
            if token.startswith("--"):
                self.line_comment_end = True
            elif token[0] != "?" and not any(form.fullmatch(token) for form in _CLOSED_FORMS):
                self.open_end = True

    def bind(self, params):
        """The statement with each placeholder replaced by the literal of the
        matching parameter. Raises ProgrammingError when the number of
        parameters differs from the number of placeholders or a parameter's
        type has no literal, DataError when a value cannot be carried."""
        if params is None:
            params = ()
        elif isinstance(params, (str, bytes, bytearray, memoryview)) or not _is_sequence(params):
            raise errors.ProgrammingError(
                "parameters must be a sequence (a tuple or a list): this client's "
                "paramstyle is qmark, and named parameters are not supported")
        if len(params) != self.count:
            raise errors.ProgrammingError(
                "the statement has %d placeholder%s but %d parameter%s %s given"
                % (self.count, "" if self.count == 1 else "s", len(params),
                   "" if len(params) == 1 else "s", "was" if len(params) == 1 else "were"))
        if self.count == 0:
            return self.pieces[0]
        out = [self.pieces[0]]
        for index, value in enumerate(params):
            out.append(literal(value, index + 1))
            out.append(self.pieces[index + 1])
        return "".join(out)


def _is_sequence(value):
    return hasattr(value, "__len__") and hasattr(value, "__getitem__") and not hasattr(value, "keys")


def literal(value, position=1):
    """The SQL literal for one parameter value. `position` (counted from 1)
    names the parameter in errors."""
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        if not _INT64_MIN <= value <= _INT64_MAX:
            raise errors.DataError(
                "parameter %d: the integer %d does not fit in 64 bits" % (position, value))
        return str(value) if value >= 0 else "(%d)" % value
    if isinstance(value, float):
        if math.isnan(value):
            return "NULL"  # SQLite stores NaN as NULL
        if math.isinf(value):
            return "9e999" if value > 0 else "(-9e999)"
        text = repr(value)
        return text if value >= 0 and not text.startswith("-") else "(%s)" % text
    if isinstance(value, str):
        return _quote(value, position)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return "X'%s'" % bytes(value).hex()
    if isinstance(value, datetime.datetime):
        return _quote(value.isoformat(" "), position)
    if isinstance(value, (datetime.date, datetime.time)):
        return _quote(value.isoformat(), position)
    raise errors.ProgrammingError(
        "parameter %d: type %r is not supported" % (position, type(value).__name__))


def _quote(text, position):
    if "\0" in text:
        # SQL text ends at its first NUL on the server, which would cut the
        # statement inside the literal.
        raise errors.DataError("parameter %d: text holds a NUL character, which SQL text "
                               "cannot carry" % position)
    return "'" + text.replace("'", "''") + "'"
