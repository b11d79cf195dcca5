"""What CPython itself answers, for the runners to answer alike."""

import json


def first_key_read_error(request, key="repo_dir"):
    """The text of the TypeError that reading `key` of `request`, a value that
    is no mapping, raises."""
    try:
        request[key]
    except TypeError as error:
        return str(error)
    raise AssertionError("no error")


def request_read_error(data):
    """The "Kind: message" line of Python's own reading of request file bytes
    (UTF-8 with an optional byte-order mark, then JSON) that it refuses."""
    try:
        json.loads(data.decode("utf-8-sig"))
    except ValueError as error:
        return f"{type(error).__name__}: {error}"
    raise AssertionError("json.loads accepted it")
