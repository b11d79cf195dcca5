"""The recognition-result formatting rules written plainly in Python.

Tests compare scribe_runner's formatting with it over generated results, and
bench/result_format_bench.py times it beside the module. Times that are not
finite numbers become 0.0, as in the module.
"""

import math

TOKEN_PUNCTUATION = set("。，、！？!?；;：:“”\"‘’（）()'")


def first_record(raw_result):
    if isinstance(raw_result, list) and raw_result:
        first = raw_result[0]
        return first if isinstance(first, dict) else {}
    if isinstance(raw_result, dict):
        return raw_result
    return {}


def milliseconds_to_seconds(value):
    try:
        seconds = round(float(value) / 1000.0, 3)
    except (TypeError, ValueError, OverflowError):
        return 0.0
    return seconds if math.isfinite(seconds) else 0.0


def timestamp_tokens(text):
    return [c for c in str(text).replace(" ", "") if not c.isspace() and c not in TOKEN_PUNCTUATION]


def format_timestamp_words(text, timestamp):
    words = []
    for token, item in zip(timestamp_tokens(text), timestamp):
        if not isinstance(item, (list, tuple)) or len(item) < 2:
            continue
        start = milliseconds_to_seconds(item[0])
        end = milliseconds_to_seconds(item[1])
        if end <= start:
            continue
        words.append({"text": token, "start_seconds": start, "end_seconds": end})
    return words


def timestamp_start_end(timestamp):
    starts, ends = [], []
    for item in timestamp:
        if isinstance(item, (list, tuple)) and len(item) >= 2:
            starts.append(milliseconds_to_seconds(item[0]))
            ends.append(milliseconds_to_seconds(item[1]))
    if not starts:
        return 0.0, 0.0
    return min(starts), max(ends)


def format_sentence(sentence):
    return {
        "start_seconds": milliseconds_to_seconds(sentence.get("start")),
        "end_seconds": milliseconds_to_seconds(sentence.get("end")),
        "text": str(sentence.get("text") or "").strip(),
    }


def format_segments(record):
    sentence_info = record.get("sentence_info")
    if isinstance(sentence_info, list):
        segments = [
            format_sentence(s)
            for s in sentence_info
            if isinstance(s, dict) and str(s.get("text") or "").strip()
        ]
        if segments:
            return segments
    timestamp = record.get("timestamp")
    text = str(record.get("text") or "").strip()
    if not text or not isinstance(timestamp, list) or not timestamp:
        return []
    start, end = timestamp_start_end(timestamp)
    segment = {"start_seconds": start, "end_seconds": end, "text": text}
    words = format_timestamp_words(text, timestamp)
    if words:
        segment["words"] = words
    return [segment]
