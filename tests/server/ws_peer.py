#!/usr/bin/env python3
"""WebSocket peers for the tunnel service's tests, on python3-websockets.

  ws_peer.py serve PORT          an echo server on 127.0.0.1:PORT standing for
                                 the local server; "bye" makes it close (1000)
  ws_peer.py serve-hmr PORT      a local server that, like a development
                                 server's hot reload, opens only with the
                                 subprotocol "vite-hmr" (400 otherwise) and
                                 says "hello <Origin> <Cookie>" once open
  ws_peer.py client URL STEP...  a public client connecting to 127.0.0.1 (or
                                 the address of --via=ADDRESS, given first) at
                                 the URL's port with the URL's Host, doing STEPs;
                                 with --hmr first, it asks for "vite-hmr",
                                 sends an Origin and a Cookie, and prints the
                                 subprotocol it got

Steps: text:T, binary:HEX (send), size:N (send N bytes), recv (print the
next message), close:CODE (close and print the code that came back),
wait-close (print the peer's close code and reason), sleep:S (stay idle),
flood:N:SIZE:PAUSE (send N binary messages of SIZE bytes while receiving N
back, reading nothing for the first PAUSE seconds; print how many came and
when the last one did). Every event is printed as one line, flushed at once.
"""
import asyncio
import http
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


async def serve_hmr(port):
    async def only_hmr(path, headers):
        if "vite-hmr" not in headers.get("Sec-WebSocket-Protocol", ""):
            return http.HTTPStatus.BAD_REQUEST, [], b"hot reload only\n"
        return None

    async def hello(ws, path):
        say(f"open {path} host {ws.request_headers.get('Host')}")
        await ws.send(f"hello {ws.request_headers.get('Origin')} {ws.request_headers.get('Cookie')}")
        try:
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    async with websockets.serve(hello, "127.0.0.1", port, subprotocols=["vite-hmr"],
                                process_request=only_hmr):
        say("ready")
        await asyncio.Future()


async def flood(ws, count, size, pause):
    count, size, pause = int(count), int(size), float(pause)
    started = asyncio.get_running_loop().time()

    async def send_all():
        for i in range(count):
            await ws.send(bytes([i % 251]) * size)

    sending = asyncio.ensure_future(send_all())
    await asyncio.sleep(pause)
    got = 0
    try:
        for i in range(count):
            message = await asyncio.wait_for(ws.recv(), 20)
            if len(message) != size or message[0] != i % 251:
                say(f"flood: message {i} is wrong")
                break
            got += 1
    except (asyncio.TimeoutError, websockets.ConnectionClosed) as error:
        say(f"flood: stopped after {got}: {type(error).__name__}")
    await sending
    elapsed = asyncio.get_running_loop().time() - started
    say(f"flooded {got} in {elapsed:.2f}")


async def client(url, steps):
    port = urllib.parse.urlsplit(url).port
    address = "127.0.0.1"
    if steps[:1] and steps[0].startswith("--via="):
        address = steps[0][len("--via="):]
        steps = steps[1:]
    extra = {}
    hmr = steps[:1] == ["--hmr"]
    if hmr:
        steps = steps[1:]
        extra = {"subprotocols": ["vite-hmr"], "origin": "http://" + urllib.parse.urlsplit(url).netloc,
                 "extra_headers": {"Cookie": "session=abc"}}
    async with websockets.connect(url, host=address, port=port, open_timeout=15,
                                  close_timeout=5, max_size=None, **extra) as ws:
        say("connected" + (f" {ws.subprotocol}" if hmr else ""))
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
            elif kind == "flood":
                await flood(ws, *arg.split(":"))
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
    elif len(sys.argv) >= 3 and sys.argv[1] == "serve-hmr":
        asyncio.run(serve_hmr(int(sys.argv[2])))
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
