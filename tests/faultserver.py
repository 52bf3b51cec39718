#!/usr/bin/python3
"""Scripted SMTP server for the tests, on 127.0.0.1 (or ::1).

A plain SMTP server (RFC 5321, STARTTLS per RFC 3207, AUTH PLAIN and LOGIN per
RFC 4954) whose replies can be replaced, delayed or withheld at any stage of
the dialogue, to show how a client behaves when a server refuses, stalls,
drops the connection or answers late. smtpserver.py runs it, with the steps
of its --step options (their vocabulary is described there), when aiosmtpd
cannot serve them.

Prints "READY <port>" once it listens, then serves until it is terminated.
Accepted messages go to the spool directory as smtpserver.py keeps them
(NNNN.eml whole and dot-unstuffed, NNNN.json for the envelope), every
connection adds a line to connections.log, and session.log records the
dialogue, one line per connection event or command ("C<n> <command>"; AUTH
credentials are never written).
"""

import asyncio
import base64
import os
import re
import socket
import ssl
import types

from smtpserver import Spool, tls_context

FQDN = re.compile(r"^(?:\[[^\]]+\]|(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\.)+[A-Za-z0-9-]*[A-Za-z]+[A-Za-z0-9-]*)$")
NAME = "fault.test"


class Dropped(Exception):
    """The connection ends here."""


class Server:
    def __init__(self, options, script):
        self.options = options
        self.script = script
        self.spool = Spool(options.spool)
        self.spool.counting = True
        self.connections = 0
        self.log_path = os.path.join(options.spool, "session.log")
        self.tls = tls_context(options.cert, options.key) if options.cert else None
        user, _, password = (options.auth or "").partition(":")
        self.user, self.password = user, password
        self.without = options.without

    def log(self, connection, text):
        with open(self.log_path, "a") as log:
            log.write("C%d %s\n" % (connection, text))

    async def serve(self, reader, writer):
        self.connections += 1
        session = Session(self, self.connections, reader, writer)
        self.spool.connection(writer.get_extra_info("peername"))
        self.log(session.number, "connect")
        try:
            await session.run()
        except (Dropped, ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
            pass
        finally:
            self.log(session.number, "close")
            try:
                writer.close()
            except Exception:
                pass


class Session:
    def __init__(self, server, number, reader, writer):
        self.server = server
        self.number = number
        self.reader = reader
        self.writer = writer
        self.tls = server.options.mode == "implicit"
        self.authenticated = False
        self.fqdn = True
        self.reset()

    def reset(self):
        self.mail_from = None
        self.rcpt_tos = []

    async def send(self, reply):
        lines = reply.split("|")
        self.writer.write(b"".join(line.encode() + b"\r\n" for line in lines))
        await self.writer.drain()
        if lines[-1].startswith("421"):
            raise Dropped()

    async def hang(self):
        # Silent until the client goes away.
        while await self.reader.read(4096):
            pass
        raise Dropped()

    # Answers with the action of the script's step for the stage, or with the
    # usual reply.
    async def answer(self, stage, usual, address=None, data=None, before_reply=None):
        step = self.server.script.step(stage, address=address, data=data, bare_ehlo=not self.fqdn)
        action = step.action if step else usual
        delay = step.delay if step else 0.0
        if action == "silent":
            await self.hang()
        if action == "drop":
            raise Dropped()
        if before_reply:
            before_reply(action)
        if delay:
            await asyncio.sleep(delay)
        await self.send(action)
        return action

    async def readline(self):
        line = await self.reader.readline()
        if not line:
            raise Dropped()
        return line.rstrip(b"\r\n").decode("utf-8", "replace")

    async def handshake(self):
        """The TLS handshake, unless the script withholds it."""
        step = self.server.script.step("TLS")
        if step and step.action == "silent":
            await self.hang()
        if step and step.action == "drop":
            raise Dropped()
        await self.writer.start_tls(self.server.tls)
        self.tls = True

    async def run(self):
        starttls = self.server.options.mode == "starttls"
        if self.server.options.mode == "implicit" and self.server.script.has("TLS"):
            await self.handshake()
        await self.answer("GREETING", "220 %s ESMTP fault server" % NAME)
        while True:
            line = await self.readline()
            verb, _, argument = line.partition(" ")
            verb = verb.upper()
            self.server.log(self.number, "AUTH " + argument.split(" ")[0] if verb == "AUTH" else line)
            if verb in ("EHLO", "HELO"):
                self.fqdn = bool(FQDN.match(argument.strip()))
                self.reset()
                if verb == "HELO":
                    await self.answer("EHLO", "250 %s" % NAME)
                    continue
                capabilities = ["%s Hello %s" % (NAME, argument), "ENHANCEDSTATUSCODES"]
                if "8BITMIME" not in self.server.without:
                    capabilities.insert(1, "8BITMIME")
                if starttls and not self.tls:
                    capabilities.append("STARTTLS")
                if self.server.user and (self.tls or not starttls):
                    capabilities.append("AUTH PLAIN LOGIN")
                lines = ["250-" + c for c in capabilities[:-1]] + ["250 " + capabilities[-1]]
                await self.answer("EHLO", "|".join(lines))
            elif verb == "STARTTLS" and starttls and not self.tls:
                reply = await self.answer("STARTTLS", "220 2.0.0 Ready to start TLS")
                if reply.startswith("220"):
                    await self.handshake()
                    self.authenticated = False
                    self.reset()
            elif verb == "AUTH" and self.server.user:
                await self.authenticate(argument)
            elif verb == "MAIL":
                if starttls and not self.tls:
                    await self.send("530 5.7.0 Must issue a STARTTLS command first")
                elif self.server.user and not self.authenticated:
                    await self.send("530 5.7.0 Authentication required")
                else:
                    reply = await self.answer("MAIL", "250 2.1.0 Ok")
                    if reply.startswith("250"):
                        self.reset()
                        self.mail_from = address_of(argument)
            elif verb == "RCPT":
                address = address_of(argument)
                if self.mail_from is None:
                    await self.send("503 5.5.1 Error: need MAIL command")
                else:
                    reply = await self.answer("RCPT", "250 2.1.5 Ok", address)
                    if reply.startswith("250"):
                        self.rcpt_tos.append(address)
            elif verb == "DATA":
                if not self.rcpt_tos:
                    await self.send("503 5.5.1 Error: need RCPT command")
                    continue
                reply = await self.answer("DATA", "354 End data with <CR><LF>.<CR><LF>")
                if reply.startswith("354"):
                    await self.receive()
            elif verb == "RSET":
                self.reset()
                await self.send("250 2.0.0 Ok")
            elif verb == "NOOP":
                await self.send("250 2.0.0 Ok")
            elif verb == "QUIT":
                await self.send("221 2.0.0 Bye")
                return
            else:
                await self.send("502 5.5.2 Error: command not recognized")

    async def authenticate(self, argument):
        mechanism, _, initial = argument.partition(" ")
        mechanism = mechanism.upper()
        try:
            if mechanism == "PLAIN":
                if not initial:
                    await self.send("334 ")
                    initial = await self.readline()
                _, user, password = base64.b64decode(initial).decode().split("\0")
            elif mechanism == "LOGIN":
                if not initial:
                    await self.send("334 VXNlcm5hbWU6")
                    initial = await self.readline()
                user = base64.b64decode(initial).decode()
                await self.send("334 UGFzc3dvcmQ6")
                password = base64.b64decode(await self.readline()).decode()
            else:
                await self.send("504 5.5.4 Unrecognized authentication type")
                return
        except ValueError:
            await self.send("501 5.5.2 Cannot decode response")
            return
        ok = user == self.server.user and password == self.server.password
        reply = await self.answer("AUTH", "235 2.7.0 Authentication successful" if ok
                                  else "535 5.7.8 Error: authentication failed")
        self.authenticated = reply.startswith("235")

    async def receive(self):
        step = self.server.script.step("BODY", bare_ehlo=not self.fqdn)
        action = step.action if step else None
        if action == "drop":
            await self.reader.read(64)
            raise Dropped()
        if action == "silent":
            await asyncio.sleep(3600)
            raise Dropped()
        if step and step.rate:
            await asyncio.sleep(step.delay)
            data = await self.read_slowly(step.rate)
        else:
            data = bytearray()
            while True:
                line = await self.reader.readline()
                if not line:
                    raise Dropped()  # never a partial message
                if line == b".\r\n":
                    break
                data += line[1:] if line.startswith(b".") else line
        envelope = types.SimpleNamespace(original_content=bytes(data), mail_from=self.mail_from,
                                         rcpt_tos=list(self.rcpt_tos))

        def keep(reply):
            if reply.startswith("2"):
                self.server.spool.keep(envelope, self.writer.get_extra_info("peername"))
                self.server.log(self.number, "accepted")

        await self.answer("DOT", "250 2.0.0 Ok: queued", data=envelope.original_content, before_reply=keep)
        self.reset()


    async def read_slowly(self, rate):
        """The message data up to the final dot, read at rate bytes a second."""
        data = bytearray()
        while not data.startswith(b".\r\n") and b"\r\n.\r\n" not in data:
            chunk = await self.reader.read(max(1, rate // 10))
            if not chunk:
                raise Dropped()  # never a partial message
            data += chunk
            await asyncio.sleep(len(chunk) / rate)
        end = data.find(b"\r\n.\r\n")
        lines = bytes(data[:end + 2]).split(b"\r\n") if end >= 0 else [b""]
        return b"\r\n".join(line[1:] if line.startswith(b".") else line for line in lines)


def address_of(argument):
    match = re.search(r"<([^>]*)>", argument)
    return match.group(1) if match else argument.partition(":")[2].strip()


async def listen(options, script):
    server = Server(options, script)
    host = options.host or "127.0.0.1"
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    if script.reads_slowly():
        # What the server has not read waits in the client's kernel, not in
        # this one's (set before listen, for the window to follow).
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind((host, 0))
    port = sock.getsockname()[1]
    if script.has("CONNECT", "silent"):
        # One connection fills a queue of none: the kernel drops the next
        # attempts, which wait as for a host that does not answer.
        sock.listen(0)
        with socket.create_connection((host, port)):
            print("READY %d" % port, flush=True)
            await asyncio.sleep(24 * 3600)
        return
    # Handshaken in the session when the script withholds it.
    tls = server.tls if options.mode == "implicit" and not script.has("TLS") else None
    # A small read-ahead, so that reading slowly paces the socket's.
    limit = 1024 if script.reads_slowly() else 2 ** 16
    listener = await asyncio.start_server(server.serve, sock=sock, ssl=tls, limit=limit)
    print("READY %d" % port, flush=True)
    async with listener:
        await listener.serve_forever()


def serve_scripted(options, script):
    """Serves with the options and the script that smtpserver.py read."""
    asyncio.run(listen(options, script))
