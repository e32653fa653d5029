#!/usr/bin/env python3
"""Requests through a tunnel from several threads at once, for the pool tests.

    pool_load.py PORT HOST SECONDS THREADS [METHOD]

Each thread keeps one connection to 127.0.0.1:PORT (Host: HOST) and sends
requests one after another for SECONDS, opening a new connection after a
failure. The last line of output is a JSON object: "ok" (2xx answers),
"bad" (other statuses, by status), "errors" (failed exchanges: refused,
reset, cut off), and "bodies" (answers counted by body)."""

import http.client
import json
import sys
import threading
import time


def main():
    port, host, seconds, threads = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    method = sys.argv[5] if len(sys.argv) > 5 else "GET"
    until = time.monotonic() + seconds
    lock = threading.Lock()
    totals = {"ok": 0, "bad": {}, "errors": 0, "bodies": {}}

    def run():
        connection = None
        while time.monotonic() < until:
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                body = b"x" * 16 if method == "POST" else None
                connection.request(method, "/", body=body, headers={"Host": host})
                response = connection.getresponse()
                text = response.read().decode(errors="replace")
                with lock:
                    if 200 <= response.status < 300:
                        totals["ok"] += 1
                        totals["bodies"][text] = totals["bodies"].get(text, 0) + 1
                    else:
                        key = str(response.status)
                        totals["bad"][key] = totals["bad"].get(key, 0) + 1
                if response.getheader("Connection", "").lower() == "close":
                    connection.close()
                    connection = None
            except Exception:  # noqa: BLE001 - every failure counts the same
                with lock:
                    totals["errors"] += 1
                connection.close()
                connection = None
        if connection is not None:
            connection.close()

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(json.dumps(totals, sort_keys=True), flush=True)


if __name__ == "__main__":
    main()
