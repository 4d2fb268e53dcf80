#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 in front of a server on TARGET_PORT: what the
client sends passes at once; what the server sends passes at full speed for
its first FREE_BYTES (the handshake), then DRIP_BYTES every DRIP_MS: a server
that keeps its connection alive while sending next to nothing.

Usage: drip_proxy.py TARGET_PORT FREE_BYTES DRIP_BYTES DRIP_MS
Prints "listening PORT" once it takes connections, then one line per event:
"dripping" when a connection's free bytes are used up, "client closed" when
a client's side of a connection ended.
"""

import asyncio
import sys


def say(line):
    print(line, flush=True)


async def to_server(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        say("client closed")
        writer.close()


async def to_client(reader, writer, free, drip, pause):
    sent = 0
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            while data:
                if sent < free:
                    n = min(len(data), free - sent)
                else:
                    if sent == free:
                        say("dripping")
                    await asyncio.sleep(pause)
                    n = min(len(data), drip)
                writer.write(data[:n])
                await writer.drain()
                sent += n
                data = data[n:]
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    target, free, drip, pause_ms = (int(a) for a in sys.argv[1:5])

    async def connection(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            to_server(client_reader, server_writer),
            to_client(server_reader, client_writer, free, drip, pause_ms / 1000.0),
        )

    server = await asyncio.start_server(connection, "127.0.0.1", 0)
    say("listening %d" % server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
