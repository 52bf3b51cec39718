#!/usr/bin/python3
"""Writes N stored messages (*.eml) of a chosen size and shape for the benchmark.

The same seed gives the same bytes. Shapes:
  multipart   multipart/mixed: a multipart/alternative of text/plain and
              text/html (UTF-8, quoted-printable) and a base64 attachment of
              about a quarter of the size (about 5 KB at 20 KB);
  attachment  the same, with about 16 KB of text and HTML and an attachment
              that makes the rest: the usual shape of a large message;
  plain       a single UTF-8 quoted-printable text/plain part.
Every message carries the header fields of a delivered message: delivery
traces, Received, DKIM-Signature, From, To, Cc, Subject, Date, Message-ID,
and a Bcc on some of them.
"""

import argparse
import base64
import binascii
import datetime
import os
import random
import sys

WORDS = (
    "the project meeting budget report schedule delivery customer invoice review draft "
    "team quarter figures contract supplier warehouse shipment planning update request "
    "réunion équipe données prévisions échéance société première être déjà également "
    "façade reçu naïve élève contrôle trimestre qualité sécurité référence modèle "
    "and with for from about after before during until please thanks regards note "
    "le la les des une pour avec dans sur par sans entre vers chez très bien merci "
    "Grüße Straße Übersicht Maßnahme zürich København señor año niño coração ação"
).split()

FIRST = ["Alice", "Bob", "Carol", "David", "Élodie", "François", "Gérard", "Hélène",
         "Ingrid", "Jürgen", "Karim", "Léa", "Mathis", "Noémie", "Olivier", "Pauline"]
LAST = ["Martin", "Durand", "Lefèvre", "Moreau", "Müller", "Schmidt", "Rossi", "García",
        "Dubois", "Fournier", "Girard", "Bonnet", "Lambert", "Faure", "Rousseau", "Blanc"]
SHAPES = ("multipart", "attachment", "plain")
DOMAINS = ["example.com", "example.org", "example.net", "corp.example", "mail.example"]


def ascii_fold(text):
    table = str.maketrans("ÉéèêëàâäçîïôöùûüÜßñãø", "Eeeeeaaaciioouuuusnao")
    return text.translate(table).lower()


def encoded_word(text):
    """RFC 2047 Q encoding of a header text when it is not ASCII."""
    if text.isascii():
        return text
    raw = binascii.b2a_qp(text.encode(), header=True).decode().replace("=\n", "")
    return "=?UTF-8?Q?" + raw.replace("?", "=3F") + "?="


class Corpus:
    """Lines of text and HTML, already quoted-printable encoded with CRLF."""

    def __init__(self, rng, count=4096):
        self.text = []
        self.html = []
        for _ in range(count):
            words = []
            while sum(len(w) + 1 for w in words) < rng.randint(50, 74):
                words.append(rng.choice(WORDS))
            line = " ".join(words).capitalize() + "."
            self.text.append(binascii.b2a_qp((line + "\r\n").encode(), istext=True))
            self.html.append(binascii.b2a_qp(("<p>" + line + "</p>\r\n").encode(), istext=True))

    @staticmethod
    def fill(lines, rng, budget):
        parts = []
        size = 0
        while size < budget:
            line = lines[rng.randrange(len(lines))]
            parts.append(line)
            size += len(line)
        return b"".join(parts)


def person(rng):
    first = rng.choice(FIRST)
    last = rng.choice(LAST)
    address = "%s.%s@%s" % (ascii_fold(first), ascii_fold(last), rng.choice(DOMAINS))
    return "%s %s" % (first, last), address


def mailbox(rng):
    name, address = person(rng)
    return "%s <%s>" % (encoded_word(name), address)


def b64(rng, length):
    return base64.b64encode(rng.randbytes(length)).decode()


def headers(rng, index, when, shape_type):
    sender_name, sender = person(rng)
    domain = sender.split("@")[1]
    to = ", ".join(mailbox(rng) for _ in range(rng.randint(1, 3)))
    cc = ", ".join(mailbox(rng) for _ in range(rng.randint(0, 2)))
    subject = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 9))).capitalize()
    date = when.strftime("%a, %d %b %Y %H:%M:%S +0100")
    msgid = "<%s.%06d@%s>" % (binascii.hexlify(rng.randbytes(8)).decode(), index, domain)
    hops = []
    for hop in range(3):
        hops.append(
            "Received: from mx%d.%s (mx%d.%s [192.0.2.%d])\r\n"
            "\tby mail.bench.test (Postfix) with ESMTPS id %s\r\n"
            "\tfor <records@bench.test>; %s\r\n"
            % (hop + 1, domain, hop + 1, domain, rng.randint(1, 254),
               binascii.hexlify(rng.randbytes(6)).decode().upper(), date))
    signature = b64(rng, 256)
    folded = "\r\n\t ".join(signature[i:i + 72] for i in range(0, len(signature), 72))
    fields = [
        "Return-Path: <%s>\r\n" % sender,
        "Delivered-To: records@bench.test\r\n",
        "X-Original-To: records@bench.test\r\n",
        "".join(hops),
        "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=%s; s=sel2023;\r\n"
        "\tt=%d; h=from:to:cc:subject:date:message-id:mime-version:content-type;\r\n"
        "\tbh=%s;\r\n\tb=%s\r\n" % (domain, int(when.timestamp()), b64(rng, 32), folded),
        "From: %s <%s>\r\n" % (encoded_word(sender_name), sender),
        "To: %s\r\n" % to,
    ]
    if cc:
        fields.append("Cc: %s\r\n" % cc)
    if index % 5 == 0:
        fields.append("Bcc: %s\r\n" % mailbox(rng))
    fields += [
        "Subject: %s\r\n" % encoded_word(subject),
        "Date: %s\r\n" % date,
        "Message-ID: %s\r\n" % msgid,
        "MIME-Version: 1.0\r\n",
        shape_type,
    ]
    return "".join(fields).encode()


def message(corpus, seed, index, size, shape):
    rng = random.Random("%d/%d" % (seed, index))
    when = datetime.datetime(2023, 11, 14, 9, 0, 0) + datetime.timedelta(minutes=7 * index)
    if shape == "plain":
        head = headers(rng, index, when,
                       "Content-Type: text/plain; charset=UTF-8\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n")
        return head + b"\r\n" + Corpus.fill(corpus.text, rng, size - len(head) - 2)

    mixed = "=_mixed_%08x" % rng.getrandbits(32)
    alternative = "=_alt_%08x" % rng.getrandbits(32)
    head = headers(rng, index, when,
                   'Content-Type: multipart/mixed; boundary="%s"\r\n' % mixed)
    # Base64 in lines of 76 characters plus CRLF: 78 bytes for 57 raw bytes.
    attachment_size = max(size // 4 if shape == "multipart" else size - 16 * 1024, 512)
    raw = rng.randbytes(attachment_size * 57 // 78)
    encoded = base64.encodebytes(raw).replace(b"\n", b"\r\n")
    skeleton = (
        b"\r\nThis is a multi-part message in MIME format.\r\n"
        b"\r\n--%s\r\nContent-Type: multipart/alternative; boundary=\"%s\"\r\n"
        b"\r\n--%s\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        b"Content-Transfer-Encoding: quoted-printable\r\n\r\n%%s"
        b"\r\n--%s\r\nContent-Type: text/html; charset=UTF-8\r\n"
        b"Content-Transfer-Encoding: quoted-printable\r\n\r\n%%s"
        b"\r\n--%s--\r\n"
        b"\r\n--%s\r\nContent-Type: application/pdf; name=\"report-%06d.pdf\"\r\n"
        b"Content-Disposition: attachment; filename=\"report-%06d.pdf\"\r\n"
        b"Content-Transfer-Encoding: base64\r\n\r\n%%s"
        b"\r\n--%s--\r\n"
    ) % (mixed.encode(), alternative.encode(), alternative.encode(), alternative.encode(),
         alternative.encode(), mixed.encode(), index, index, mixed.encode())
    html_open = b"<html>\r\n<head><meta charset=3D\"UTF-8\"><title>Report</title></head>\r\n<body style=3D\"font-family:sans-serif\">\r\n"
    html_close = b"</body>\r\n</html>\r\n"
    budget = size - len(head) - len(skeleton) - len(encoded) - len(html_open) - len(html_close)
    text = Corpus.fill(corpus.text, rng, budget * 2 // 5)
    html = html_open + Corpus.fill(corpus.html, rng, budget - len(text)) + html_close
    return head + skeleton % (text, html, encoded)


def parse_size(text):
    units = {"k": 1024, "m": 1024 * 1024, "g": 1024 ** 3}
    text = text.strip().lower().rstrip("b")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def generate(out, count, size, shape="multipart", seed=1, lf=False):
    """Writes count messages into out; returns the total of their sizes."""
    os.makedirs(out, exist_ok=True)
    corpus = Corpus(random.Random(seed))
    total = 0
    for index in range(1, count + 1):
        data = message(corpus, seed, index, size, shape)
        if lf:
            data = data.replace(b"\r\n", b"\n")
        with open(os.path.join(out, "msg-%06d.eml" % index), "wb") as file:
            file.write(data)
        total += len(data)
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=100, help="number of messages (default 100)")
    parser.add_argument("--size", default="20k", help="approximate size of each message: 20k, 1m... (default 20k)")
    parser.add_argument("--shape", choices=SHAPES, default="multipart")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--lf", action="store_true", help="LF line ends instead of CRLF")
    parser.add_argument("out", help="directory that receives msg-NNNNNN.eml")
    args = parser.parse_args()
    total = generate(args.out, args.count, parse_size(args.size), args.shape, args.seed, args.lf)
    print("%d messages, %d bytes on average, in %s" % (args.count, total // max(args.count, 1), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
