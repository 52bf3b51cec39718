#!/usr/bin/python3
"""SMTP server for the tests, on 127.0.0.1.

Prints "READY <port>" on standard output once it answers, then serves until it
is terminated. Every accepted transaction is kept in the spool directory as
NNNN.eml (the message data, CRLF, dot-unstuffed) and NNNN.json (envelope, and
the time of its acceptance);
every client connection adds a line to connections.log.

What the server does at a stage of the dialogue is scripted with --step, one
step an option; the first step that matches wins, and a stage that no step
matches gets the usual reply:

  STAGE [CONDITION...]: ACTION

  STAGE      GREETING, EHLO, STARTTLS, AUTH, MAIL, RCPT, DATA, BODY (the
             message data after the 354 reply) or DOT (the reply to the final
             dot)
  CONDITION  #N            only the N-th time the stage is reached, counted
                           over the server's life from 1
             #N+           the N-th time and every time after it
             <address>     RCPT: only for this recipient
             bare-ehlo     only after an EHLO name that is neither a domain
                           name nor an address literal (what Postfix's
                           reject_non_fqdn_helo_hostname refuses)
             holding TEXT  DOT: only for a message whose data holds TEXT
                           (the rest of the stage's side)
  ACTION     a reply       "550 5.1.1 No such user"; the lines of a multiline
                           reply separated by "|"
             silent        never answer (BODY: stop reading the data)
             drop          close the connection without a word (BODY: after
                           the first bytes of the data)
             after S s: R  the reply R, S seconds late (a 2xx reply to DOT
                           keeps the message before the wait, as a server
                           that accepted it but answered late would)
  A 421 reply closes the connection.

For example "GREETING: silent", "RCPT <b@example.net>: 550 5.1.1 No such
user", "DOT #1: after 3 s: 250 2.0.0 Ok", "DOT holding REFUSE-ME: 554 5.6.0
Message refused" or, for a relay that limits the pace after two messages,
"MAIL #3+: 451 4.7.0 Rate limit exceeded".

aiosmtpd serves the runs whose steps only put other replies to RCPT or DOT.
Any other step, --scripted or --host runs the scripted server of
faultserver.py instead, which keeps messages the same way and also records
the dialogue in session.log.
"""

import argparse
import hmac
import json
import os
import re
import secrets
import socket
import ssl
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, auth_mechanism

STAGES = ("GREETING", "EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "BODY", "DOT")
LATE = re.compile(r"^after (\d+(?:\.\d+)?) s: (.+)$", re.S)
NTH = re.compile(r"^#(\d+)(\+?)$")


class Step:
    """One line of the script: at which stage, under which conditions, what."""

    def __init__(self, text):
        head, colon, action = text.partition(": ")
        words = head.split()
        if not colon or not words or words[0] not in STAGES or not action:
            raise ValueError("bad step: %r" % text)
        self.stage = words[0]
        self.nth = None
        self.onwards = False
        self.address = None
        self.bare_ehlo = False
        self.holding = None
        index = 1
        while index < len(words):
            word = words[index]
            nth = NTH.match(word)
            if nth:
                self.nth = int(nth.group(1))
                self.onwards = bool(nth.group(2))
            elif word.startswith("<") and word.endswith(">"):
                self.address = word[1:-1].lower()
            elif word == "bare-ehlo":
                self.bare_ehlo = True
            elif word == "holding" and index + 1 < len(words):
                self.holding = head.split("holding ", 1)[1].strip().encode()
                break
            else:
                raise ValueError("bad step: %r" % text)
            index += 1
        self.delay = 0.0
        late = LATE.match(action)
        if late:
            self.delay = float(late.group(1))
            action = late.group(2)
        self.action = action

    def is_reply(self):
        return self.action not in ("silent", "drop")

    def matches(self, stage, count, address=None, data=None, bare_ehlo=False):
        return (self.stage == stage
                and (self.nth is None or self.nth == count or (self.onwards and count > self.nth))
                and (self.address is None or self.address == (address or "").lower())
                and (self.holding is None or (data is not None and self.holding in data))
                and (bare_ehlo or not self.bare_ehlo))


class Script:
    """The steps of a run, and how many times each stage was reached."""

    def __init__(self, texts):
        self.steps = [Step(text) for text in texts]
        self.counts = dict.fromkeys(STAGES, 0)

    def step(self, stage, **context):
        """The step for this stage now, or None; counts the stage."""
        self.counts[stage] += 1
        for step in self.steps:
            if step.matches(stage, self.counts[stage], **context):
                return step
        return None

    def fits_aiosmtpd(self):
        return all(step.stage in ("RCPT", "DOT") and step.is_reply() and not step.delay and not step.bare_ehlo
                   for step in self.steps)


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
                       "peer": str(peer), "time": time.time()}, meta)
        # The .eml appears last and whole, so a reader never sees half a message.
        os.rename(stem + ".eml.part", stem + ".eml")


class Handler:
    def __init__(self, spool, script, user, password):
        self.spool = spool
        self.script = script
        self.user = user
        self.password = password

    # A scripted reply, its lines as aiosmtpd sends a status.
    @staticmethod
    def reply(step, usual):
        return step.action.replace("|", "\r\n") if step else usual

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        step = self.script.step("RCPT", address=address)
        if step and not step.action.startswith("2"):
            return self.reply(step, None)
        envelope.rcpt_tos.append(address)
        return self.reply(step, "250 OK")

    async def handle_DATA(self, server, session, envelope):
        step = self.script.step("DOT", data=envelope.original_content)
        if step and not step.action.startswith("2"):
            return self.reply(step, None)
        self.spool.keep(envelope, session.peer)
        return self.reply(step, "250 OK")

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


def serve(options, script):
    spool = Spool(options.spool)
    port = free_port()
    user, password = (options.auth.split(":", 1) if options.auth else ("", ""))
    handler = Handler(spool, script, user, password)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spool", required=True)
    parser.add_argument("--mode", choices=["clear", "starttls", "implicit"], default="clear",
                        help="starttls: STARTTLS offered and required; implicit: TLS from the first byte")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--auth", help="user:password; authentication becomes required")
    parser.add_argument("--step", action="append", default=[], metavar="STEP", help="see the description above")
    parser.add_argument("--scripted", action="store_true",
                        help="the scripted server whatever the steps: it records the dialogue in session.log")
    parser.add_argument("--host", help="the scripted server, listening on this loopback address")
    options = parser.parse_args()
    try:
        script = Script(options.step)
    except ValueError as error:
        parser.error(str(error))
    if options.scripted or options.host or not script.fits_aiosmtpd():
        import faultserver
        faultserver.serve_scripted(options, script)
    else:
        serve(options, script)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
