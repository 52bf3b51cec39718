#!/usr/bin/python3
"""SMTP server for the tests, on 127.0.0.1.

Prints "READY <port>" on standard output once it answers, then serves until it
is terminated. Every accepted transaction is kept in the spool directory as
NNNN.eml (the message data, CRLF, dot-unstuffed) and NNNN.json (envelope, the
parameters of MAIL, and the time of its acceptance);
every client connection adds a line to connections.log.

What the server does at a stage of the dialogue is scripted with --step, one
step an option; the first step that matches wins, and a stage that no step
matches gets the usual reply:

  STAGE [CONDITION...]: ACTION

  STAGE      CONNECT (the TCP connection), TLS (the handshake: at the
             connection with implicit TLS, after the reply to STARTTLS
             otherwise), GREETING, EHLO, STARTTLS, AUTH, MAIL, RCPT, DATA,
             BODY (the message data after the 354 reply) or DOT (the reply to
             the final dot)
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
             silent        never answer (CONNECT: never accept a connection,
                           the client's attempt waits; TLS: never answer the
                           client's hello; BODY: stop reading the data)
             drop          close the connection without a word (BODY: after
                           the first bytes of the data)
             after S s: R  the reply R, S seconds late (a 2xx reply to DOT
                           keeps the message before the wait, as a server
                           that accepted it but answered late would)
             read N bytes/s
                           BODY only: read the data at N bytes a second,
                           with small socket buffers on the server's side, so
                           that what the server has not read yet waits in the
                           client's kernel ("after S s: read N bytes/s": not
                           before S seconds)
  A 421 reply closes the connection. CONNECT takes "silent" only, TLS
  "silent" or "drop".

For example "GREETING: silent", "RCPT <b@example.net>: 550 5.1.1 No such
user", "DOT #1: after 3 s: 250 2.0.0 Ok", "DOT holding REFUSE-ME: 554 5.6.0
Message refused", "BODY: read 200 bytes/s" or, for a relay that limits the
pace after two messages, "MAIL #3+: 451 4.7.0 Rate limit exceeded".

aiosmtpd serves the runs whose steps only put other replies to RCPT or DOT.
Any other step, --scripted or --host runs the scripted server of
faultserver.py instead, which keeps messages the same way and also records
the dialogue in session.log.

With --without KEYWORD (repeatable; 8BITMIME or SMTPUTF8) the reply to
EHLO leaves that extension out, as a server that does not offer it.

With --send-as ADDRESS (aiosmtpd only), the server refuses after the data,
as Microsoft 365's client submission does, a message whose header From is
not that mailbox (the login): "550 5.7.60 SMTP; Client does not have
permissions to send as this sender".

With --oauth USER:TOKEN (aiosmtpd only), AUTH is required and XOAUTH2 and
OAUTHBEARER (RFC 7628) are offered, beside the password mechanisms when --auth
is given too. A login must name USER and carry the bearer token TOKEN;
OAUTHBEARER's host and port, when sent, must be this server's. A refused
token gets what Microsoft's and Google's servers answer: a 334 challenge
holding a JSON error, then, once the client has answered it, 535. Every
OAuth login adds a line to logins.log: the mechanism, then "accepted" or
"refused" and why (never the token).
"""

import argparse
import base64
import email
import email.policy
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

STAGES = ("CONNECT", "TLS", "GREETING", "EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "BODY", "DOT")
LATE = re.compile(r"^after (\d+(?:\.\d+)?) s: (.+)$", re.S)
NTH = re.compile(r"^#(\d+)(\+?)$")
SLOW = re.compile(r"^read (\d+) bytes/s$")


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
        slow = SLOW.match(action)
        self.rate = int(slow.group(1)) if slow else None
        allowed = {"CONNECT": ("silent",), "TLS": ("silent", "drop")}.get(self.stage)
        if (allowed and action not in allowed) or (slow and (self.stage != "BODY" or not self.rate)):
            raise ValueError("bad step: %r" % text)

    def is_reply(self):
        return self.action not in ("silent", "drop") and self.rate is None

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

    def has(self, stage, action=None):
        """Whether a step of the script is for this stage (and action)."""
        return any(step.stage == stage and (action is None or step.action == action) for step in self.steps)

    def reads_slowly(self):
        return any(step.rate for step in self.steps)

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
                       "mail_options": list(getattr(envelope, "mail_options", None) or []),
                       "peer": str(peer), "time": time.time()}, meta)
        # The .eml appears last and whole, so a reader never sees half a message.
        os.rename(stem + ".eml.part", stem + ".eml")


class Handler:
    def __init__(self, spool, script, user, password, oauth=None, without=(), send_as=None):
        self.spool = spool
        self.send_as = send_as.lower() if send_as else None
        self.without = [keyword.upper() for keyword in without]
        self.script = script
        self.user = user
        self.password = password
        # (user, bearer token, port) that an OAuth login must give.
        self.oauth = oauth

    # A scripted reply, its lines as aiosmtpd sends a status.
    @staticmethod
    def reply(step, usual):
        return step.action.replace("|", "\r\n") if step else usual

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return [line for line in responses if line[4:].split(" ")[0].upper() not in self.without]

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
        if self.send_as and not self.from_is_login(envelope.original_content):
            return "550 5.7.60 SMTP; Client does not have permissions to send as this sender"
        self.spool.keep(envelope, session.peer)
        return self.reply(step, "250 OK")

    def from_is_login(self, data):
        """Whether the header From names exactly one mailbox, the login's."""
        message = email.message_from_bytes(data, policy=email.policy.default)
        fields = message.get_all("From") or []
        if len(fields) != 1:
            return False
        addresses = getattr(fields[0], "addresses", ())
        return len(addresses) == 1 and addresses[0].addr_spec.lower() == self.send_as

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

    @auth_mechanism("XOAUTH2")
    async def auth_XOAUTH2(self, server, args):
        # user=USER^Aauth=Bearer TOKEN^A^A
        response = await self.initial_response(server, args)
        if response is None:
            return AuthResult(success=False, handled=True)
        fields = dict(part.split("=", 1) for part in response.split("\x01") if "=" in part)
        problem = self.bearer_problem(fields.get("user"), fields.get("auth"))
        return await self.oauth_result(server, "XOAUTH2", problem)

    @auth_mechanism("OAUTHBEARER")
    async def auth_OAUTHBEARER(self, server, args):
        # n,a=USER,^Ahost=HOST^Aport=PORT^Aauth=Bearer TOKEN^A^A (RFC 7628 section 3.1)
        response = await self.initial_response(server, args)
        if response is None:
            return AuthResult(success=False, handled=True)
        header, _, rest = response.partition("\x01")
        gs2 = header.split(",")
        user = next((part[2:] for part in gs2[1:] if part.startswith("a=")), None)
        fields = dict(part.split("=", 1) for part in rest.split("\x01") if "=" in part)
        problem = None
        if gs2[0] != "n":
            problem = "channel binding %r" % gs2[0]
        elif "host" in fields and fields["host"] not in ("127.0.0.1", "localhost"):
            problem = "host %s is not this server" % fields["host"]
        elif "port" in fields and fields["port"] != str(self.oauth[2]):
            problem = "port %s is not this server's" % fields["port"]
        else:
            problem = self.bearer_problem(user, fields.get("auth"))
        return await self.oauth_result(server, "OAUTHBEARER", problem)

    @staticmethod
    async def initial_response(server, args):
        """The client's first response as text, or None after a reply."""
        if len(args) > 1:
            try:
                data = base64.b64decode(args[1], validate=True)
            except ValueError:
                await server.push("501 5.5.2 Can't decode base64")
                return None
        else:
            data = await server.challenge_auth("")
            if not isinstance(data, bytes):
                return None
        return data.decode("utf-8", "replace")

    def bearer_problem(self, user, auth):
        if user is None:
            return "no user"
        if user != self.oauth[0]:
            return "user %s is not %s" % (user, self.oauth[0])
        if not auth or not auth.startswith("Bearer "):
            return "no bearer token"
        if not hmac.compare_digest(auth[len("Bearer "):].encode(), self.oauth[1].encode()):
            return "wrong bearer token"
        return None

    async def oauth_result(self, server, mechanism, problem):
        with self.spool.lock, open(os.path.join(self.spool.directory, "logins.log"), "a") as log:
            log.write("%s %s\n" % (mechanism, "refused: " + problem if problem else "accepted"))
        if not problem:
            return AuthResult(success=True, handled=False)
        error = json.dumps({"status": "401", "schemes": "bearer", "scope": "https://mail.google.com/"})
        # The client answers the error challenge with an empty response (a
        # ^A for OAUTHBEARER), or gives up at once and quits or closes.
        await server.challenge_auth(error)
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 Username and Password not accepted")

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
    oauth = None
    if options.oauth:
        oauth_user, token = options.oauth.split(":", 1)
        oauth = (oauth_user, token, port)
    handler = Handler(spool, script, user, password, oauth, options.without, options.send_as)
    # Without SMTPUTF8, aiosmtpd also refuses commands that are not ASCII.
    kwargs = dict(hostname="127.0.0.1", port=port, server_hostname="quillpost.test",
                  decode_data=False, enable_SMTPUTF8="SMTPUTF8" not in handler.without)
    # The OAuth mechanisms are offered only with the token they check, and
    # then alone unless --auth is given too.
    excluded = ["XOAUTH2", "OAUTHBEARER"]
    if options.oauth:
        excluded = [] if options.auth else ["PLAIN", "LOGIN", "CRAM-MD5"]
    kwargs.update(auth_exclude_mechanism=excluded)
    if options.auth or options.oauth:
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
    parser.add_argument("--oauth", metavar="USER:TOKEN",
                        help="XOAUTH2 and OAUTHBEARER with this bearer token; authentication becomes required")
    parser.add_argument("--without", action="append", default=[], choices=["8BITMIME", "SMTPUTF8"],
                        help="leave this extension out of the reply to EHLO")
    parser.add_argument("--send-as", metavar="ADDRESS",
                        help="refuse after the data a message whose header From is not this mailbox")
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
        if options.oauth or options.send_as:
            parser.error("--oauth and --send-as are served by aiosmtpd only: no steps but RCPT or DOT replies")
        import faultserver
        faultserver.serve_scripted(options, script)
    else:
        serve(options, script)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
