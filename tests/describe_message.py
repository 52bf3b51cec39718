#!/usr/bin/python3
"""Describes a stored message as JSON, read by Python's own email parser.

The end-to-end tests check what the SMTP server received through this
independent reading rather than through GMime, which wrote it.

    describe_message.py [FILE]     (standard input without FILE)

Prints one JSON object:
  headers   [[name, value], ...] every header field in order, value unfolded
            and decoded (RFC 2047); the raw value where the parser refuses
            the decoded one (a line end in a display name)
  defects   defects the parser found, for the message and every part
  parts     one object per MIME part, depth first: path ("1.2"),
            content_type, disposition, filename, charset, transfer_encoding,
            sha256 of the decoded bytes, and text (decoded, LF line ends)
            for text/* leaves, null when the charset is unknown or unusable,
            and then raw_text, the decoded bytes read as ISO-8859-1
  signed    one object per multipart/signed part: path and the SHA-256 of
            each of its body parts as raw bytes (CRLF line ends), the bytes
            that the signature covers (RFC 1847 section 2.1)
"""

import email
import email.policy
import hashlib
import json
import re
import sys


def crlf(data):
    return re.sub(rb"\r?\n", b"\r\n", data)


def raw_body_parts(data, boundary):
    """The raw body parts between the delimiters of boundary in data."""
    # RFC 2046 section 5.1.1: the CRLF before "--boundary" belongs to the delimiter.
    delimiter = b"\r\n--" + boundary.encode("ascii")
    start = data.find(b"--" + boundary.encode("ascii") + b"\r\n")
    if start < 0:
        return []
    parts = []
    position = data.index(b"\r\n", start) + 2
    while True:
        end = data.find(delimiter, position)
        if end < 0:
            break
        parts.append(data[position:end])
        after = end + len(delimiter)
        if data[after:after + 2] == b"--":
            break
        position = data.index(b"\r\n", after) + 2
    return parts


def header_value(message, name, raw):
    try:
        return str(message.policy.header_fetch_parse(name, raw))
    except ValueError:
        return re.sub(r"\r?\n[ \t]", " ", str(raw))


def describe(data):
    message = email.message_from_bytes(data, policy=email.policy.default)
    result = {
        "headers": [[name, header_value(message, name, raw)] for name, raw in message.raw_items()],
        "defects": [],
        "parts": [],
        "signed": [],
    }

    def walk(part, path):
        result["defects"].extend("%s: %s" % (path, type(d).__name__) for d in part.defects)
        entry = {
            "path": path,
            "content_type": part.get_content_type(),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "charset": part.get_content_charset(),
            "transfer_encoding": part.get("Content-Transfer-Encoding", "").strip().lower() or None,
        }
        result["parts"].append(entry)
        if part.get_content_type() == "message/rfc822":
            # The attached message is described as the single child of its part.
            walk(part.get_payload(0), path + ".1")
            return
        if part.is_multipart():
            if part.get_content_type() == "multipart/signed":
                result["signed"].append({
                    "path": path,
                    "sha256": [hashlib.sha256(p).hexdigest()
                               for p in raw_body_parts(crlf(data), part.get_boundary())],
                })
            for index, child in enumerate(part.iter_parts(), 1):
                walk(child, "%s.%d" % (path, index) if path else str(index))
            return
        payload = part.get_payload(decode=True) or b""
        entry["sha256"] = hashlib.sha256(payload).hexdigest()
        if part.get_content_maintype() == "text":
            try:
                entry["text"] = part.get_content().replace("\r\n", "\n")
            except (LookupError, ValueError):
                entry["text"] = None
                entry["raw_text"] = payload.decode("latin-1").replace("\r\n", "\n")

    walk(message, "")
    return result


def main():
    if len(sys.argv) > 1:
        with open(sys.argv[1], "rb") as stored:
            data = stored.read()
    else:
        data = sys.stdin.buffer.read()
    json.dump(describe(data), sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
