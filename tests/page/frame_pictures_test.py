#!/usr/bin/python3
"""The identicon and the QR code, run in the page's engine; the formatting
helpers against values computed here."""
import datetime
import random
import xml.etree.ElementTree as ET

import qrcode
import qrcode.util

import harness
from harness import DEFAULT_NOW, PageCase, java_hash

SVG = "{http://www.w3.org/2000/svg}"


def reference_identicon(hex_id, size):
    """The identicon's rectangles as the algorithm gives them, computed here."""
    digits = "".join(c for c in hex_id if c in "0123456789abcdefABCDEF")
    data = [int(digits[2 * i:2 * i + 2], 16) for i in range(min(16, len(digits) // 2))]
    data += [0] * (16 - len(data))
    hue = (data[0] * 256 + data[1]) % 360
    sat = 55 + data[2] % 25
    light = 55 + data[3] % 20
    fg = "hsl(%d, %d%%, %d%%)" % (hue, sat, light)
    rects = []
    for row in range(5):
        for col in range(3):
            index = 4 + 3 * row + col
            if index < 16 and data[index] % 2 == 1:
                rects.append((col * size / 5, row * size / 5, fg))
                if col != 2:
                    rects.append(((4 - col) * size / 5, row * size / 5, fg))
    return (hue, sat, light), rects


def parse_identicon(svg):
    root = ET.fromstring(svg)
    rects = root.findall(SVG + "rect")
    background, cells = rects[0], rects[1:]
    return root, background, [(float(r.get("x")), float(r.get("y")), r.get("fill")) for r in cells], cells


class Identicon(PageCase):
    def identicon(self, hex_id, size=None):
        if size is None:
            return self.js("return window.__pageHelpers.generateIdenticon(arguments[0]);", hex_id)
        return self.js("return window.__pageHelpers.generateIdenticon(arguments[0], arguments[1]);", hex_id, size)

    def setUp(self):
        super().setUp()
        self.open_page()
        self.helpers()

    def test_cases(self):
        plain = "0123456789abcdef" * 4
        cases = [
            ("empty", "", None, "hsl(0, 55%, 13.75%)", 0),
            ("not hexadecimal", "zz-yy", None, "hsl(0, 55%, 13.75%)", 0),
            ("all ff", "ff" * 32, None, "hsl(15, 60%, 17.5%)", 20),
        ]
        for label, hex_id, size, background, cells in cases:
            with self.subTest(label):
                root, bg, got, _ = parse_identicon(self.identicon(hex_id, size))
                self.assertEqual(bg.get("fill"), background)
                self.assertEqual(bg.get("rx"), "2")
                self.assertEqual(len(got), cells)
                self.assertEqual(root.get("class"), "identicon")
                self.assertEqual((root.get("width"), root.get("viewBox")), ("20", "0 0 20 20"))
        spaced = "-".join(plain.upper()[i:i + 4] for i in range(0, 64, 4))
        self.assertEqual(self.identicon(spaced), self.identicon(plain))
        self.assertEqual(self.identicon(plain + "a"), self.identicon(plain), "an odd last digit is ignored")

    def test_sizes(self):
        for size, cell in ((20, "4"), (22, "4.4")):
            with self.subTest(size=size):
                root, _, got, cells = parse_identicon(self.identicon("ff" * 32, size))
                self.assertEqual(root.get("width"), str(size))
                self.assertEqual(root.get("viewBox"), "0 0 %d %d" % (size, size))
                self.assertEqual({c.get("width") for c in cells}, {cell})
                self.assertEqual(sorted({x for x, _, _ in got}), [c * size / 5 for c in range(5)])

    def test_random_ids_match_the_algorithm_and_leave_the_bottom_row_empty(self):
        rng = random.Random(7)
        ids = ["".join(rng.choice("0123456789abcdef") for _ in range(64)) for _ in range(1000)]
        svgs = self.js("return arguments[0].map(id => window.__pageHelpers.generateIdenticon(id, 22));", ids)
        for hex_id, svg in zip(ids, svgs):
            (hue, sat, light), expected = reference_identicon(hex_id, 22)
            _, bg, got, _ = parse_identicon(svg)
            self.assertEqual(got, expected, hex_id)
            self.assertEqual(bg.get("fill"), "hsl(%d, %d%%, %s%%)" % (hue, sat, ("%g" % (light / 4))))
            self.assertFalse([y for _, y, _ in got if y >= 4 * 22 / 5], hex_id)


# Texts at each version's byte boundaries; case, "@" and "[" kept.
def text_of(length, seed="Ab@[x]"):
    return (seed * (length // len(seed) + 1))[:length]


BOUNDARIES = [(17, 1), (18, 2), (32, 2), (33, 3), (53, 3), (54, 4), (78, 4), (79, 5), (106, 5), (107, 6), (134, 6)]
IPV6_CONNECT = "ab" * 32 + "@[2001:0db8:85a3:0000:0000:8a2e:0370:7334]:65535"


class QrCode(PageCase):
    def setUp(self):
        super().setUp()
        self.open_page()
        self.helpers()

    def matrix(self, text):
        return self.js("return window.__pageHelpers.qrMatrix(arguments[0]);", text)

    def svg(self, text, pixels=200):
        return self.js("return window.__pageHelpers.generateQRCodeSVG(arguments[0], arguments[1]);", text, pixels)

    def test_versions_by_byte_length(self):
        cases = [(text_of(n), v) for n, v in BOUNDARIES]
        cases += [("é" * 8 + "a", 1), ("é" * 9, 2), (IPV6_CONNECT, 6)]
        self.assertEqual(len(IPV6_CONNECT), 112)
        for text, version in cases:
            with self.subTest(length=len(text.encode())):
                self.assertEqual(len(self.matrix(text)), 17 + 4 * version)

    def test_too_long(self):
        for text in (text_of(135), "é" * 68):
            with self.subTest(length=len(text.encode())):
                got = self.js("try { window.__pageHelpers.generateQRCodeSVG(arguments[0], 200); return 'made'; }"
                              " catch (e) { return e.message; }", text)
                self.assertEqual(got, "Text too long for QR v1-6")

    def test_sizes_at_two_hundred_pixels(self):
        for (n, version), edge in zip([(17, 1), (32, 2), (53, 3), (78, 4), (106, 5), (134, 6)],
                                      [174, 198, 185, 164, 180, 196]):
            with self.subTest(version=version):
                root = ET.fromstring(self.svg(text_of(n)))
                self.assertEqual((root.get("width"), root.get("height"), root.get("viewBox")),
                                 (str(edge), str(edge), "0 0 %d %d" % (edge, edge)))
                background = root.find(SVG + "rect")
                self.assertEqual((background.get("fill"), background.get("rx")), ("#fff", "4"))
                m = edge // (17 + 4 * version + 8)
                cells = root.find(SVG + "g").findall(SVG + "rect")
                self.assertEqual({(c.get("width"), c.get("height")) for c in cells}, {(str(m), str(m))})
                self.assertEqual(root.find(SVG + "g").get("fill"), "#000")
        root = ET.fromstring(self.svg("x", 10))
        self.assertEqual(root.get("width"), "29", "modules are at least one pixel")

    def test_matrix_equals_the_reference_encoder(self):
        texts = [text_of(n) for n, _ in BOUNDARIES] + [IPV6_CONNECT, "é" * 8 + "a", "a", ""]
        for text in texts:
            with self.subTest(length=len(text.encode())):
                ours = self.matrix(text)
                version = (len(ours) - 17) // 4
                qr = qrcode.QRCode(version=version, error_correction=qrcode.constants.ERROR_CORRECT_L,
                                   mask_pattern=0, border=0)
                qr.add_data(qrcode.util.QRData(text.encode("utf-8"), mode=qrcode.util.MODE_8BIT_BYTE))
                qr.make(fit=False)
                self.assertEqual(ours, qr.get_matrix())

    def test_codes_read_back_exactly(self):
        texts = [text_of(n) for n, _ in BOUNDARIES] + [IPV6_CONNECT, "é" * 8 + "a", "lower UPPER 09 $%*+-./:"]
        # Nine codes a screenshot: three rows of three, on white.
        for start in range(0, len(texts), 9):
            batch = texts[start:start + 9]
            with self.subTest(batch=start // 9):
                self.js("const box = document.createElement('div'); box.id = 'qr-sheet';"
                        "box.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:#fff;"
                        "display:grid;grid-template-columns:repeat(3,220px);gap:10px;padding:10px';"
                        "for (const t of arguments[0]) { const c = document.createElement('div');"
                        "  c.innerHTML = window.__pageHelpers.generateQRCodeSVG(t, 200); box.appendChild(c); }"
                        "document.getElementById('qr-sheet')?.remove(); document.body.appendChild(box);", batch)
                self.js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                        if not self.js("return !!window.__stub.now;") else
                        "await window.__stub.tick(50);")
                self.assertEqual(self.read_qr("qr-%d" % (start // 9), "#qr-sheet svg"), batch)


class Formats(PageCase):
    def setUp(self):
        super().setUp()
        self.open_page()
        self.helpers()

    def call(self, name, *args):
        return self.js("return window.__pageHelpers[arguments[0]](...arguments[1]);", name, list(args))

    def test_hash_code(self):
        texts = ["", "a", "msg-" + "9f" * 32, "😀 emoji", "polygenelubricants", "x" * 1000]
        self.assertEqual(self.js("return arguments[0].map(t => window.__pageHelpers.hashCode(t));", texts),
                         [java_hash(t) for t in texts])
        # A text whose hash is the smallest int32 keeps its absolute value.
        self.assertEqual(java_hash("polygenelubricants"), 2 ** 31)

    def test_relative_time(self):
        second, hour, day = 1000, 3600 * 1000, 24 * 3600 * 1000
        seven_days = datetime.datetime.fromtimestamp((DEFAULT_NOW - 7 * day) / 1000, datetime.timezone.utc)
        cases = [
            (59 * second, "just now"), (60 * second, "1m ago"), (59 * 60 * second, "59m ago"),
            (23 * hour, "23h ago"), (24 * hour, "yesterday"), (47 * hour, "yesterday"), (48 * hour, "2d ago"),
            (6 * day, "6d ago"), (-5 * second, "just now"),
        ]
        for age, expected in cases:
            with self.subTest(age=age):
                self.assertEqual(self.call("relativeTime", DEFAULT_NOW - age), expected)
        got = self.call("relativeTime", DEFAULT_NOW - 7 * day)
        self.assertIn(got, ("%d/%d/%d" % (seven_days.month, seven_days.day, seven_days.year),
                            seven_days.strftime("%Y-%m-%d")))

    def test_format_time_ago(self):
        second, hour, day = 1000, 3600 * 1000, 24 * 3600 * 1000
        cases = [
            (None, "unknown"), (-1, "unknown"), (30 * second, "just now"), (5 * 60 * second, "5m ago"),
            (3 * hour, "3h ago"), (29 * day, "29d ago"), (30 * day, "1mo ago"), (65 * day, "2mo ago"),
        ]
        for age, expected in cases:
            with self.subTest(age=age):
                stamp = 0 if age is None else DEFAULT_NOW - age
                self.assertEqual(self.call("formatTimeAgo", stamp), expected)

    def test_peer_label(self):
        node = "ab12cd34ef56" + "0" * 52
        self.assertEqual(self.call("peerLabel", node, "Ann"), "Ann (ab12cd)")
        self.assertEqual(self.call("peerLabel", node, None), "ab12cd34ef56...")
        self.assertEqual(self.call("peerLabel", node, ""), "ab12cd34ef56...")

    def test_escape_html(self):
        self.assertEqual(self.call("escapeHtml", "<a href=\"x\">'&amp;'</a>"),
                         "&lt;a href=&quot;x&quot;&gt;&#39;&amp;amp;&#39;&lt;/a&gt;")


if __name__ == "__main__":
    harness.main()
