#!/usr/bin/python3
"""Push latency between two test node processes on loopback (run by hand):

    cmake --preset release && cmake --build build/release -j2 --target nimbrel_e2e_node
    python3 bench/e2e_push_latency.py build/release/tests/e2e/nimbrel_e2e_node [posts]

A follows B over a mesh link. For each post, B stores a post with a small
attachment and pushes its manifest to A; the time measured is from the
start of B's push to the moment A's database holds the post (A polls every
0.5 ms; both stamps come from the same system clock). Goal: median under
50 ms. The reference, measured in the same run, is one command round trip
to A over its standard input (what the harness itself costs), printed
beside it.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


class Node:
    def __init__(self, program, folder, bind):
        self.log = open(folder + ".log", "w")
        self.proc = subprocess.Popen([program, "--dir", folder, "--bind", bind], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        ready = self.reply()
        if not ready.get("ok"):
            raise RuntimeError(f"node did not start: {ready}")
        self.node_id, self.posting_id, self.addr = ready["node_id"], ready["posting_id"], ready["addr"]

    def reply(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("node ended")
        return json.loads(line)

    def ok(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        r = self.reply()
        if not r.get("ok"):
            raise RuntimeError(f"{cmd} failed: {r}")
        return r

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def main():
    program = sys.argv[1]
    posts = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    root = tempfile.mkdtemp(prefix="nimbrel-push-bench-")
    nodes = []
    try:
        a = Node(program, os.path.join(root, "a"), "127.0.0.2")
        nodes.append(a)
        b = Node(program, os.path.join(root, "b"), "127.0.0.3")
        nodes.append(b)
        a.ok(cmd="follow", id=b.posting_id)
        a.ok(cmd="connect", peer=b.node_id, addr=b.addr)
        latencies, round_trips = [], []
        for i in range(posts):
            made = b.ok(cmd="post", mode="public", text=f"bench {i}", attach=1024)
            pushed = b.ok(cmd="push", post_id=made["post_id"], peer=a.node_id)
            seen = a.ok(cmd="wait_post", post_id=made["post_id"], timeout_ms=5000)
            if not seen["found"]:
                raise RuntimeError(f"post {i} not pushed within 5 s")
            latencies.append((seen["at_us"] - pushed["start_us"]) / 1000.0)
            t0 = time.perf_counter()
            a.ok(cmd="info")
            round_trips.append((time.perf_counter() - t0) * 1000.0)
        med = statistics.median(latencies)
        ref = statistics.median(round_trips)
        print(f"posts={posts} push_to_seen_ms median={med:.2f} p90={sorted(latencies)[int(0.9 * (posts - 1))]:.2f} "
              f"min={min(latencies):.2f} max={max(latencies):.2f}")
        print(f"reference command_round_trip_ms median={ref:.3f} ratio={med / ref:.1f}x")
        print(f"goal median < 50 ms: {'met' if med < 50 else 'NOT met'}")
        print("load:", os.getloadavg())
    finally:
        for n in nodes:
            n.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
