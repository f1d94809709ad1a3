"""What the application benchmarks (app_start.py, bridge_stall.py,
messages_poll.py) share: the programs of a release build folder, one
instance's isolated folders and loopback test configuration, identities
filled beforehand by the end-to-end node program, and the printed verdict
of a figure against its reference.

Every instance has its own HOME and XDG folders and its APPIMAGE in its own
temporary folder, so that its data folder ("nimbrel-data" beside that file)
and its web engine's data are its own; its node binds 127.0.0.1 at a free
port with every outside service off (the test configuration).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "page"))
from session import free_udp_port, wait_for  # noqa: E402


class Build:
    """The programs of a release build folder (cmake --preset release)."""

    def __init__(self, folder):
        folder = os.path.abspath(folder)
        self.app = os.path.join(folder, "desktop", "nimbrel")
        self.reference = os.path.join(folder, "bench", "bench_app_shell")
        self.node = os.path.join(folder, "tests", "e2e", "nimbrel_e2e_node")

    def need(self, *programs):
        for p in programs:
            if not os.access(p, os.X_OK):
                raise SystemExit("missing %s: build it first (see this script's help)" % p)


class Instance:
    """One run's folders, environment and test configuration; `remove()`
    leaves nothing behind."""

    def __init__(self, template=None):
        self.root = tempfile.mkdtemp(prefix="nimbrel-app-bench-")
        home = os.path.join(self.root, "home")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "APPIMAGE": os.path.join(self.root, "app", "Nimbrel.AppImage"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })
        for name in ("WAYLAND_DISPLAY", "GTK_USE_PORTAL", "SPDLOG_LEVEL"):
            self.env.pop(name, None)
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            os.makedirs(self.env[key], exist_ok=True)
        os.makedirs(os.path.join(self.root, "app"))
        self.data_dir = os.path.join(self.root, "app", "nimbrel-data")
        if template:
            # The end-to-end node keeps its data protection key in the data
            # folder; the application takes the user's, from its
            # configuration folder: the key goes there.
            shutil.copytree(template, self.data_dir, symlinks=True,
                            ignore=lambda folder, names: ["protection"] if folder == template else [])
            key = os.path.join(template, "protection", "data-protection.key")
            if os.path.exists(key):
                folder = os.path.join(self.env["XDG_CONFIG_HOME"], "nimbrel")
                os.makedirs(folder, mode=0o700)
                shutil.copy(key, os.path.join(folder, "data-protection.key"))
                os.chmod(os.path.join(folder, "data-protection.key"), 0o600)
        self.test_config = os.path.join(self.root, "test-config.json")
        with open(self.test_config, "w") as f:
            json.dump({"bind": "127.0.0.1:%d" % free_udp_port()}, f)
        self.args = ["--automation", "--test-config", self.test_config]

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def enter(self):
        """Makes this instance's environment the process's own, for an
        application started under the driver (it inherits the driver's)."""
        os.environ.clear()
        os.environ.update(self.env)

    def remove(self):
        # The web engine's helpers may still write their caches for a moment
        # after the application ended.
        for _ in range(50):
            shutil.rmtree(self.root, ignore_errors=True)
            if not os.path.exists(self.root):
                return
            time.sleep(0.1)
        raise RuntimeError("could not remove %s" % self.root)


def end_session(launch):
    """Quits the driver (which ends the launcher and the application) and
    waits until the application has ended."""
    if launch and launch.driver:
        launch.driver.quit()
        wait_for(lambda: launch.exit_status() is not None, timeout=30, step=0.1)


class Node:
    """The end-to-end node program on an installation's data folder."""

    def __init__(self, program, data_dir, log_path):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([program, "--data", data_dir, "--bind", "127.0.0.1"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        ready = self.reply()
        if not ready.get("ok"):
            raise RuntimeError("node did not start: %s" % ready)
        self.node_id = ready["node_id"]

    def reply(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the node ended; see %s" % self.log.name)
        return json.loads(line)

    def ok(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        r = self.reply()
        if not r.get("ok"):
            raise RuntimeError("%s failed: %s" % (cmd, r))
        return r

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def fill_identity(program, folder, public_posts, conversations=0, messages_each=0, name=None):
    """A data folder whose active identity holds `public_posts` public posts
    and `messages_each` direct messages to each of `conversations` partners
    (further identities of the same folder, so that each partner has a real
    key), and the profile `name` when given, made by the end-to-end node
    program; answers the folder and the node's count of stored posts."""
    data_dir = os.path.join(folder, "nimbrel-data")
    node = Node(program, data_dir, os.path.join(folder, "node.log"))
    try:
        if name:
            node.ok(cmd="profile", name=name, bio="")
        partners = [node.ok(cmd="create_identity", name="Partner %d" % i)["node_id"] for i in range(conversations)]
        if public_posts:
            node.ok(cmd="bulk", count=public_posts)
        for i in range(messages_each):
            for n, partner in enumerate(partners):
                node.ok(cmd="post", mode="direct", to=[partner], text="message %d to partner %d" % (i, n))
        counted = node.ok(cmd="count")
    finally:
        node.close()
    return data_dir, counted


def fill_followed(program, folder, posts):
    """A data folder whose active identity follows another node's posting
    identity and holds `posts` public posts of it, pulled from that node (a
    second end-to-end node program in a folder of its own, on loopback);
    answers the folder and the number of posts the pull brought."""
    data_dir = os.path.join(folder, "nimbrel-data")
    author = Node(program, os.path.join(folder, "author-data"), os.path.join(folder, "author.log"))
    try:
        author.ok(cmd="bulk", count=posts)
        about = author.ok(cmd="info")
        reader = Node(program, data_dir, os.path.join(folder, "node.log"))
        try:
            reader.ok(cmd="follow", id=about["posting_id"])
            reader.ok(cmd="connect", peer=about["node_id"], addr=about["addr"])
            pulled = reader.ok(cmd="pull", peer=about["node_id"])["new_posts"]
        finally:
            reader.close()
    finally:
        author.close()
    return data_dir, pulled


def verdict(name, reference, measured, goal, unit="ms"):
    """Prints the medians of both series and their ratio beside the goal
    (the measured figure at most `goal` times the reference's)."""
    ref, got = statistics.median(reference), statistics.median(measured)
    ratio = got / ref if ref > 0 else float("inf")
    met = ratio <= goal
    print("%-34s reference %9.1f %s  measured %9.1f %s  ratio %.2f  goal <= %.1fx  %s"
          % (name, ref, unit, got, unit, ratio, goal, "met" if met else "NOT MET"))
    return met
