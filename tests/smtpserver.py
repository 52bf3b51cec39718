#!/usr/bin/python3
"""SMTP server for the tests, on 127.0.0.1.

Prints "READY <port>" on standard output once it answers, then serves until it
is terminated. Every accepted transaction is kept in the spool directory as
NNNN.eml (the message data, CRLF, dot-unstuffed) and NNNN.json (envelope);
every client connection adds a line to connections.log.

Faults that aiosmtpd does not offer (a server that hangs, drops the
connection, answers late or refuses at a chosen stage) are served by
faultserver.py, which keeps messages the same way.
"""

import argparse
import hmac
import json
import os
import secrets
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, auth_mechanism


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Spool:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.count = 0
        self.counting = False
        os.makedirs(directory, exist_ok=True)

    def connection(self, peer):
        if not self.counting:
            return
        with self.lock, open(os.path.join(self.directory, "connections.log"), "a") as log:
            log.write("%s\n" % (peer,))

    def keep(self, envelope, peer):
        with self.lock:
            self.count += 1
            stem = os.path.join(self.directory, "%04d" % self.count)
        with open(stem + ".eml.part", "wb") as data:
            data.write(envelope.original_content)
        with open(stem + ".json", "w") as meta:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "peer": str(peer)}, meta)
        # The .eml appears last and whole, so a reader never sees half a message.
        os.rename(stem + ".eml.part", stem + ".eml")


class Handler:
    def __init__(self, spool, refused, refuse_data, refuse_marker, user, password, refusal="554 5.6.0 Message refused"):
        self.spool = spool
        self.refusal = refusal
        self.refused = set(a.lower() for a in refused)
        self.refuse_data = refuse_data
        self.refuse_marker = refuse_marker.encode() if refuse_marker else None
        self.user = user
        self.password = password

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused:
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.refuse_data or (self.refuse_marker and self.refuse_marker in envelope.original_content):
            return self.refusal
        self.spool.keep(envelope, session.peer)
        return "250 OK"

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, server, args):
        challenge = ("<%s@quillpost.test>" % secrets.token_hex(8)).encode()
        response = await server.challenge_auth(challenge)
        if not isinstance(response, bytes) or b" " not in response:
            return AuthResult(success=False, handled=False)
        user, digest = response.rsplit(b" ", 1)
        expected = hmac.new(self.password.encode(), challenge, "md5").hexdigest().encode()
        ok = user.decode() == self.user and hmac.compare_digest(digest, expected)
        return AuthResult(success=ok, handled=False)

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == self.user
              and auth_data.password.decode() == self.password)
        return AuthResult(success=ok, handled=False)


class CountingController(Controller):
    def __init__(self, spool, *args, **kwargs):
        self.spool = spool
        super().__init__(*args, **kwargs)

    def factory(self):
        spool = self.spool

        class CountingSMTP(SMTP):
            def connection_made(self, transport):
                super().connection_made(transport)
                spool.connection(transport.get_extra_info("peername"))

        return CountingSMTP(self.handler, **self.SMTP_kwargs)


def tls_context(cert, key):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spool", required=True)
    parser.add_argument("--mode", choices=["clear", "starttls", "implicit"], default="clear")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--auth", help="user:password; authentication becomes required")
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    parser.add_argument("--refuse-data", action="store_true")
    parser.add_argument("--refuse-data-containing", metavar="TEXT",
                        help="refuse at the end of DATA the messages that hold TEXT")
    parser.add_argument("--refusal", default="554 5.6.0 Message refused",
                        help="the reply of --refuse-data and --refuse-data-containing")
    options = parser.parse_args()

    spool = Spool(options.spool)
    port = free_port()
    user, password = (options.auth.split(":", 1) if options.auth else ("", ""))
    handler = Handler(spool, options.refuse_rcpt, options.refuse_data, options.refuse_data_containing,
                      user, password, options.refusal)
    kwargs = dict(hostname="127.0.0.1", port=port, server_hostname="quillpost.test",
                  decode_data=False, enable_SMTPUTF8=True)
    if options.auth:
        kwargs.update(authenticator=handler.authenticate, auth_required=True,
                      auth_require_tls=(options.mode == "starttls"))
    if options.mode == "starttls":
        kwargs.update(tls_context=tls_context(options.cert, options.key), require_starttls=True)
    elif options.mode == "implicit":
        kwargs.update(ssl_context=tls_context(options.cert, options.key))

    controller = CountingController(spool, handler, **kwargs)
    controller.start()
    spool.counting = True
    print("READY %d" % port, flush=True)
    try:
        threading.Event().wait()
    finally:
        controller.stop()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
