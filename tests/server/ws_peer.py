#!/usr/bin/env python3
"""WebSocket peers for the tunnel service's tests, on python3-websockets.

  ws_peer.py serve PORT          an echo server on 127.0.0.1:PORT standing for
                                 the local server; "bye" makes it close (1000)
  ws_peer.py client URL STEP...  a public client connecting to 127.0.0.1 at the
                                 URL's port with the URL's Host, doing STEPs

Steps: text:T, binary:HEX (send), size:N (send N bytes), recv (print the
next message), close:CODE (close and print the code that came back),
wait-close (print the peer's close code and reason), sleep:S (stay idle). Every event is printed as one line, flushed at once.
"""
import asyncio
import sys
import urllib.parse

import websockets


def say(line):
    print(line, flush=True)


async def serve(port):
    async def echo(ws, path):
        say(f"open {path}")
        try:
            async for message in ws:
                if message == "bye":
                    await ws.close(1000, "local says bye")
                    break
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        say(f"closed {ws.close_code}")

    async with websockets.serve(echo, "127.0.0.1", port):
        say("ready")
        await asyncio.Future()


async def client(url, steps):
    port = urllib.parse.urlsplit(url).port
    async with websockets.connect(url, host="127.0.0.1", port=port, open_timeout=10,
                                  close_timeout=5, max_size=None) as ws:
        say("connected")
        for step in steps:
            kind, _, arg = step.partition(":")
            if kind == "text":
                await ws.send(arg)
            elif kind == "binary":
                await ws.send(bytes.fromhex(arg))
            elif kind == "size":
                await ws.send(b"x" * int(arg))
                say("sent " + arg)
            elif kind == "sleep":
                await asyncio.sleep(float(arg))
            elif kind == "recv":
                message = await asyncio.wait_for(ws.recv(), 10)
                if isinstance(message, str):
                    say("text " + message)
                else:
                    say("binary " + message.hex())
            elif kind == "close":
                await ws.close(int(arg or 1000), "public says bye")
                say(f"closed {ws.close_code}")
            elif kind == "wait-close":
                try:
                    await asyncio.wait_for(ws.recv(), 10)
                    say("unexpected message")
                except websockets.ConnectionClosed:
                    say(f"closed {ws.close_code} {ws.close_reason}")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        asyncio.run(serve(int(sys.argv[2])))
    elif len(sys.argv) >= 3 and sys.argv[1] == "client":
        try:
            asyncio.run(client(sys.argv[2], sys.argv[3:]))
        except Exception as error:  # the test reads the failure from stdout
            say(f"error {type(error).__name__}: {error}")
            sys.exit(1)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
