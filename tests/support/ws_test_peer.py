#!/usr/bin/python3
"""A WebSocket peer for the control link's tests, on loopback.

  fragments COUNT SIZE   to each panel: one text message in fragments, a first
                         frame without FIN and then COUNT continuations of SIZE
                         bytes each; prints "closed CODE REASON" once the
                         connection has closed.
  flood COUNT            to each panel: COUNT value messages as fast as TCP
                         allows (LinkID "1", values 0 .. COUNT-1); prints
                         "sent COUNT" when all are written.

Prints "listening on PORT" once it accepts connections (--port 0: any free port).
"""

import argparse
import asyncio
import json

import websockets


async def fragments(ws, count, size):
    async def parts():
        yield '{"protocol":"vesk_api_v1","pad":"'
        chunk = "x" * size
        for _ in range(count):
            yield chunk
        yield '"}'

    try:
        await ws.send(parts())
    except (websockets.ConnectionClosed, websockets.exceptions.InvalidState):
        # The panel's close frame can arrive between two fragments: the library
        # then refuses the next one with InvalidState rather than ConnectionClosed.
        pass
    await ws.wait_closed()
    print("closed %s %s" % (ws.close_code, ws.close_reason), flush=True)


async def flood(ws, count):
    try:
        for i in range(count):
            await ws.send(json.dumps({"protocol": "vesk_api_v1", "updates": [{"LinkID": "1", "Value": str(i)}]},
                                     separators=(",", ":")))
        print("sent %d" % count, flush=True)
        await ws.wait_closed()
    except websockets.ConnectionClosed:
        pass


async def main(args):
    async def serve(ws, path=None):
        if args.mode == "fragments":
            await fragments(ws, args.count, args.size)
        else:
            await flood(ws, args.count)

    server = await websockets.serve(serve, "127.0.0.1", args.port, compression=None)
    print("listening on %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("mode", choices=["fragments", "flood"])
    parser.add_argument("count", type=int)
    parser.add_argument("size", type=int, nargs="?", default=0)
    try:
        asyncio.run(main(parser.parse_args()))
    except KeyboardInterrupt:
        pass
