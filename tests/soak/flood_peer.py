#!/usr/bin/python3
"""A control system that floods the player with values, for the soak tests.

Speaks "vesk_api_v1" on a WebSocket. When a panel sends an "update" whose
link_id is "flood" and whose value is "COUNT BATCH SEED", it answers with
COUNT values in messages of BATCH updates each, then one message with the
single update {"LinkID": "flood_done", "Value": SEED}. Values go in turn to the
LinkIDs given with --bound and to --spread other LinkIDs ("s0", "s1", ...).
A request for page states gets one value for each LinkID asked for.

Prints "listening on PORT" once it accepts connections (--port 0: any free port).
"""

import argparse
import asyncio
import json

import websockets

PROTOCOL = "vesk_api_v1"


def frame(updates):
    return json.dumps({"protocol": PROTOCOL, "action": "update", "updates": updates}, separators=(",", ":"))


class Flood:
    def __init__(self, bound, spread):
        self.bound = bound
        self.spread = spread
        self.sent = 0

    def link_id(self, i):
        cycle = len(self.bound) + self.spread
        k = i % cycle
        return self.bound[k] if k < len(self.bound) else "s%d" % (k - len(self.bound))

    async def run(self, ws, count, batch, seed):
        for start in range(0, count, batch):
            updates = []
            for i in range(start, min(count, start + batch)):
                n = self.sent + i
                updates.append({"LinkID": self.link_id(n), "Value": str(n % 101)})
            await ws.send(frame(updates))
        self.sent += count
        await ws.send(frame([{"LinkID": "flood_done", "Value": seed}]))

    async def serve(self, ws, path=None):
        try:
            async for message in ws:
                if not isinstance(message, str):
                    continue
                try:
                    request = json.loads(message)
                except ValueError:
                    continue
                if not isinstance(request, dict) or request.get("protocol") != PROTOCOL:
                    continue
                action = request.get("action")
                if action == "update" and request.get("link_id") == "flood":
                    count, batch, seed = str(request.get("value", "")).split()
                    await self.run(ws, int(count), max(1, int(batch)), seed)
                elif action == "request_page_states" and isinstance(request.get("link_ids"), list):
                    await ws.send(frame([{"LinkID": str(i), "Value": "1"} for i in request["link_ids"]]))
        except websockets.ConnectionClosed:
            pass


async def main(args):
    flood = Flood([b for b in args.bound.split(",") if b], args.spread)
    server = await websockets.serve(flood.serve, "127.0.0.1", args.port, max_size=16 * 1024 * 1024)
    print("listening on %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bound", default="", help="LinkIDs bound to shown elements, comma-separated")
    parser.add_argument("--spread", type=int, default=0, help="how many other LinkIDs get values")
    try:
        asyncio.run(main(parser.parse_args()))
    except KeyboardInterrupt:
        pass
