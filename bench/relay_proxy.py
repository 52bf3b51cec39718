#!/usr/bin/python3
"""A loopback TCP proxy that makes an SMTP server look far away.

Every byte the server sends reaches the client DELAY milliseconds after the
proxy received it, so that each reply of the server (the greeting, the reply
to each command) costs a round trip of that length, as through a relay on
another continent; what the client sends goes through at once. Bytes keep
their order; replies are not held back by one another.

Prints "READY <port>" on standard output once it listens on 127.0.0.1, then
serves until it is terminated. With --log, each client connection appends
"open <t>" when it is accepted and "close <t>" when it ends (t: seconds on
the monotonic clock), for the benchmark to time the sending from its first
connection to its last.

Usage: relay_proxy.py --target HOST:PORT --delay MS [--log FILE]
"""

import argparse
import asyncio
import sys
import time


class Proxy:
    def __init__(self, host, port, delay, log):
        self.host = host
        self.port = port
        self.delay = delay
        self.log = open(log, "a", buffering=1) if log else None

    def note(self, event):
        if self.log:
            self.log.write("%s %.6f\n" % (event, time.monotonic()))

    async def serve(self, client_reader, client_writer):
        self.note("open")
        try:
            server_reader, server_writer = await asyncio.open_connection(self.host, self.port)
        except OSError:
            client_writer.close()
            self.note("close")
            return
        try:
            await asyncio.gather(self.forward(client_reader, server_writer),
                                 self.delayed(server_reader, client_writer))
        finally:
            for writer in (client_writer, server_writer):
                writer.close()
            self.note("close")

    @staticmethod
    async def forward(reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            if writer.can_write_eof():
                try:
                    writer.write_eof()
                except OSError:
                    pass

    async def delayed(self, reader, writer):
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()

        async def send():
            while True:
                due, data = await queue.get()
                if data is None:
                    break
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()

        sender = asyncio.ensure_future(send())
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                queue.put_nowait((loop.time() + self.delay, data))
        except ConnectionError:
            pass
        queue.put_nowait((0.0, None))
        try:
            await sender
        except ConnectionError:
            pass
        writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", required=True, help="HOST:PORT of the SMTP server")
    parser.add_argument("--delay", type=float, required=True, help="milliseconds added to every server reply")
    parser.add_argument("--log", help="file to append the connections' open and close times to")
    args = parser.parse_args()
    host, _, port = args.target.rpartition(":")
    proxy = Proxy(host, int(port), args.delay / 1000.0, args.log)
    listener = await asyncio.start_server(proxy.serve, "127.0.0.1", 0)
    print("READY %d" % listener.sockets[0].getsockname()[1], flush=True)
    async with listener:
        await listener.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
