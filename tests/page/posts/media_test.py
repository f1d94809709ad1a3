#!/usr/bin/python3
"""A card's media and actions on the stand-in, in the real web engine: an
image by its asset address or once more from its bytes, video and audio from
their bytes, the hints when they fail, the lightbox, expanding a video, the
downloads and their prompt, deleting an own post, and the author link."""
import base64
import os

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import harness
import records
from harness import PageCase, screen_hooks
from images import png_bytes
from posts import BOB, enter, list_routes, mine, page, pid, post, route, texts, wait_js

PNG = png_bytes(3, 2)
IMAGE = "e1" * 32
VIDEO = "d1" * 32
AUDIO = "a1" * 32
FILE = "f1" * 32


def image_post(n=1, **fields):
    return post(n, attachments=[records.attachment(cid=IMAGE, mimeType="image/png", sizeBytes=len(PNG))], **fields)


class MediaCase(PageCase):
    def open_feed(self, posts, *extra):
        self.open_page(list_routes(page(posts), None, *extra))
        enter(self, "feed")
        self.settle()

    def blob_file(self, inside=True):
        folder = os.path.join(harness.HOST.app_data if inside else harness.HOST.tmp, "blobs", IMAGE[:2])
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, IMAGE)
        with open(path, "wb") as f:
            f.write(PNG)
        return path

    def image_state(self):
        """Once the image settled: its address kind, width, alt and classes."""
        return wait_js(self, "const i = document.querySelector('#feed-list img.post-image');"
                             "if (!i || !(i.complete && (i.naturalWidth > 0 || i.alt !== 'attachment'))) return null;"
                             "return [i.src.split(':')[0], i.naturalWidth, i.alt, [...i.classList]];")


class Images(MediaCase):
    def test_image_sources(self):
        b64 = base64.b64encode(PNG).decode()
        inside, outside = self.blob_file(True), self.blob_file(False)
        # (get_blob_path's answer, get_blob's answer, address kind, width, alt, classes, get_blob calls)
        table = [
            ({"value": inside}, {"value": b64}, "asset", 3, "attachment", ["post-image"], 0),
            ({"value": outside}, {"value": b64}, "blob", 3, "attachment", ["post-image"], 1),
            ({"value": None}, {"value": b64}, "blob", 3, "attachment", ["post-image"], 1),
            ({"value": outside}, {"error": "gone"}, "asset", 0, "Image unavailable", ["post-image", "post-image-missing"], 1),
            ({"value": None}, {"value": base64.b64encode(b"not a picture").decode()}, "blob", 0, "Image unavailable",
             ["post-image", "post-image-missing"], 1),
            ({"error": "no store"}, {"value": b64}, "", 0, "Image unavailable", ["post-image", "post-image-missing"], 0),
        ]
        for path, blob, kind, width, alt, classes, blob_calls in table:
            with self.subTest(path=path, blob=str(blob)[:30]):
                self.open_feed([image_post()], {"name": "get_blob_path", "answers": [path]},
                               {"name": "get_blob", "answers": [blob]})
                if kind == "":
                    state = wait_js(self, "const i = document.querySelector('#feed-list img.post-image');"
                                          "return i.alt !== 'attachment' ? [i.src, 0, i.alt, [...i.classList]] : null;")
                    state[0] = ""
                else:
                    state = self.image_state()
                self.assertEqual(state, [kind, width, alt, classes])
                self.assertEqual([c["args"] for c in self.calls("get_blob_path")],
                                 [{"cidHex": IMAGE, "postIdHex": pid(1)}])
                self.assertEqual(len(self.calls("get_blob")), blob_calls)

    def test_video_and_audio_from_their_bytes(self):
        data = bytes(range(256)) * 3
        video = records.attachment(cid=VIDEO, mimeType="video/webm", sizeBytes=len(data))
        audio = records.attachment(cid=AUDIO, mimeType="audio/ogg", sizeBytes=len(data))
        b64 = base64.b64encode(data).decode()
        self.open_page(list_routes(page([post(1, attachments=[audio, video])]), None, route("get_blob", b64)))
        # The blobs behind the page's object URLs (the policy lets the page fetch none).
        self.js("const made = URL.createObjectURL; window.__blobs = {};"
                "URL.createObjectURL = (b) => { const u = made(b); window.__blobs[u] = b; return u; };")
        enter(self, "feed")
        self.settle()
        wait_js(self, "return document.querySelector('#feed-list audio').src.startsWith('blob:');")
        got = self.js("const v = document.querySelector('#feed-list video'), a = document.querySelector('#feed-list audio');"
                      "const read = async (el) => { const b = window.__blobs[el.src];"
                      "  return [b.type, [...new Uint8Array(await b.arrayBuffer())]]; };"
                      "return [v.preload, await read(v), await read(a)];")
        self.assertEqual(got, ["auto", ["video/webm", list(data)], ["audio/ogg", list(data)]])
        # Video first, then audio: one element after the other.
        self.assertEqual([c["args"]["cidHex"] for c in self.calls("get_blob")], [VIDEO, AUDIO])

    def test_hints_when_media_fails(self):
        video = records.attachment(cid=VIDEO, mimeType="video/mp4")
        audio = records.attachment(cid=AUDIO, mimeType="audio/mpeg")
        self.open_feed([post(1, attachments=[video, audio])], {"name": "get_blob", "answers": [{"error": "gone"}]})
        wait_js(self, "return document.querySelectorAll('#feed-list .media-hint').length === 2;")
        self.assertEqual(texts(self, "#feed-list .media-hint"), ["Video unavailable", "Audio unavailable"])
        self.assertEqual(self.js("return document.querySelectorAll('#feed-list video, #feed-list audio').length;"), 0)
        self.assertEqual(texts(self, "#feed-list .video-download"), ["Download"])

    def test_each_card_loads_once_and_only_near_the_view(self):
        posts = [image_post(i) for i in range(20)]
        self.open_page(list_routes(page(posts), None, route("get_blob_path", None),
                                   route("get_blob", base64.b64encode(PNG).decode())))
        enter(self, "feed")
        self.settle()
        wait_js(self, "return document.querySelectorAll('#feed-list .post[data-media-loaded=\"1\"]').length > 0;")
        self.settle()
        near = self.js("return document.querySelectorAll('#feed-list .post[data-media-loaded=\"1\"]').length;")
        self.assertLess(near, 20, "the cards far below are not loaded yet")
        # Scrolled down card by card: each one loads as it comes near.
        for i in range(20):
            self.js("document.querySelectorAll('#feed-list .post')[arguments[0]].scrollIntoView({block: 'center'});", i)
            wait_js(self, "return document.querySelectorAll('#feed-list .post')[arguments[0]].dataset.mediaLoaded === '1';",
                    20, i)
        self.js("window.scrollTo(0, 0);")
        self.settle()
        wait_js(self, "return [...document.querySelectorAll('#feed-list img')].every(i => i.complete);")
        self.assertEqual(sorted(c["args"]["postIdHex"] for c in self.calls("get_blob_path")),
                         sorted(pid(i) for i in range(20)))


class Actions(MediaCase):
    def test_lightbox_and_video_expansion(self):
        video = records.attachment(cid=VIDEO, mimeType="video/mp4")
        self.blob_file(True)
        post1 = post(1, attachments=[records.attachment(cid=IMAGE, mimeType="image/png"), video])
        self.open_feed([post1], route("get_blob_path", os.path.join(harness.HOST.app_data, "blobs", IMAGE[:2], IMAGE)),
                       route("get_blob", "AAAA"))
        self.image_state()
        src = self.js("return document.querySelector('#feed-list img.post-image').src;")
        for close in ("click", "escape"):
            with self.subTest(close=close):
                self.click("#feed-list img.post-image")
                self.assertEqual(self.js("return [...document.querySelectorAll('.image-lightbox img')].map(i => i.src);"),
                                 [src])
                self.axe(".image-lightbox")
                if close == "click":
                    self.click(".image-lightbox img")
                else:
                    ActionChains(self.d).send_keys(Keys.ESCAPE).perform()
                self.assertEqual(self.js("return document.querySelectorAll('.image-lightbox').length;"), 0)
        # Dispatched: the engine's own controls take a real double click as a request for full screen.
        self.js("document.querySelector('#feed-list video').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));")
        self.assertTrue(self.js("return document.querySelector('#feed-list video').classList.contains('video-expanded');"))
        ActionChains(self.d).send_keys(Keys.ESCAPE).perform()
        self.assertFalse(self.js("return document.querySelector('#feed-list video').classList.contains('video-expanded');"))

    def prompt(self):
        return self.js("const p = document.querySelector('.download-prompt-overlay .download-prompt');"
                       "return p && [p.querySelector('h3').textContent, p.querySelector('.download-prompt-name').textContent,"
                       " p.querySelector('.download-prompt-from').textContent, p.querySelector('.download-prompt-from b').textContent,"
                       " p.querySelector('.download-prompt-warn').textContent,"
                       " [...p.querySelectorAll('button')].map(b => b.textContent)];")

    def test_download_prompt(self):
        pdf = records.attachment(cid=FILE, mimeType="application/pdf", sizeBytes=1536)
        bare = records.attachment(cid="f2" * 32, mimeType="", sizeBytes=10)
        own = mine(2, attachments=[pdf], asPersona="Work", visibility="encrypted-for-me")
        self.open_feed([post(1, attachments=[pdf, bare]), own],
                       {"name": "save_blob", "answers": [{"value": "/home/ann/Downloads/f1f1f1f1.pdf"}, {"error": "disk full"}]},
                       {"name": "save_and_open_blob", "answers": [
                           {"error": "saved to /home/ann/Downloads/f1f1f1f1.pdf; this file type is not opened automatically"}]})
        buttons = ["Cancel", "Download", "Download & Open"]
        warn = "Only download files from people you trust."
        # (chip, the name, the author shown)
        for selector, name, author in (
                ('.post[data-post-id="%s"] .file-download[data-cid="%s"]' % (pid(1), FILE), "f1f1f1f1.pdf", "Bob"),
                ('.post[data-post-id="%s"] .file-download' % pid(2), "f1f1f1f1.pdf", "Ann (you) as Work"),
                ('.post[data-post-id="%s"] .file-download[data-cid="%s"]' % (pid(1), "f2" * 32), "f2f2f2f2.file", "Bob")):
            with self.subTest(name=name, author=author):
                self.click(selector)
                self.assertEqual(self.prompt(), ["Download File", name, "From: " + author, author, warn, buttons])
                self.click(".download-prompt-cancel")
                self.assertIsNone(self.prompt())
        # A card without its author element: "Unknown"; a click beside the box closes.
        self.js("document.querySelector('.post[data-post-id=\"%s\"] .post-author').remove();" % pid(1))
        self.click('.post[data-post-id="%s"] .file-download' % pid(1))
        self.assertEqual(self.prompt()[2:4], ["From: Unknown", "Unknown"])
        self.axe(".download-prompt-overlay")
        # Opening another prompt replaces the one open.
        self.js("document.querySelector('.post[data-post-id=\"%s\"] .file-download').click();" % pid(2))
        self.assertEqual(self.js("return document.querySelectorAll('.download-prompt-overlay').length;"), 1)
        self.js("const o = document.querySelector('.download-prompt-overlay');"
                "o.dispatchEvent(new MouseEvent('click', {bubbles: true}));")
        self.assertIsNone(self.prompt())
        self.assertEqual(self.calls("save_blob") + self.calls("save_and_open_blob"), [])
        args = {"cidHex": FILE, "postIdHex": pid(2), "filename": "f1f1f1f1.pdf"}
        # (button, command, the toast)
        for button, command, said in (
                (".download-prompt-save", "save_blob", "Saved to /home/ann/Downloads/f1f1f1f1.pdf"),
                (".download-prompt-save", "save_blob", "Download failed: disk full"),
                (".download-prompt-open", "save_and_open_blob",
                 "Download failed: saved to /home/ann/Downloads/f1f1f1f1.pdf; this file type is not opened automatically")):
            with self.subTest(said=said):
                self.clear_calls()
                self.click('.post[data-post-id="%s"] .file-download' % pid(2))
                self.click(button)
                self.settle()
                self.assertIsNone(self.prompt())
                self.assertEqual([c["args"] for c in self.calls(command)], [args])
                self.assertEqual(self.text("toast"), said)

    def test_video_download(self):
        video = records.attachment(cid=VIDEO, mimeType="video/mp4")
        self.open_feed([post(1, attachments=[video])], route("get_blob", "AAAA"),
                       {"name": "save_and_open_blob", "answers": [{"value": "/d/video_d1d1d1d1.mp4"}, {"error": "no"}]})
        for said in ("Saved to /d/video_d1d1d1d1.mp4", "Download failed"):
            self.click("#feed-list .video-download")
            self.settle()
            self.assertEqual(self.text("toast"), said)
        self.assertEqual([c["args"] for c in self.calls("save_and_open_blob")],
                         [{"cidHex": VIDEO, "postIdHex": pid(1), "filename": "video_d1d1d1d1.mp4"}] * 2)

    def test_delete_own_post(self):
        self.open_feed([mine(1), post(2)], {"name": "delete_post", "answers": [{"error": "locked"}, {"value": None}]})
        button = '#feed-list .delete-post-btn[data-post-id="%s"]' % pid(1)
        self.clear_calls()
        self.click(button)
        self.assertEqual(self.answer_alert(accept=False), "Delete this post? This cannot be undone.")
        self.settle()
        self.assertEqual(self.calls(), [])
        self.click(button)
        self.answer_alert()
        self.settle()
        self.assertEqual(self.text("toast"), "Error: locked")
        self.assertFalse(self.js("return document.querySelector(arguments[0]).disabled;", button))
        self.assertEqual(self.calls("get_feed_page") + self.calls("get_all_posts_page"), [])
        self.click(button)
        self.answer_alert()
        self.settle()
        self.assertEqual(self.text("toast"), "Post deleted")
        self.assertEqual([c["args"] for c in self.calls("delete_post")], [{"postIdHex": pid(1)}] * 2)
        self.assertEqual([c["args"] for c in self.calls("get_feed_page")], [{"limit": 20}])
        self.assertEqual([c["args"] for c in self.calls("get_all_posts_page")], [{"limit": 20}])

    def test_author_link_opens_the_person(self):
        self.open_page(list_routes(page([post(1)]), None, route("list_follows", [records.peer(nodeId=BOB)]),
                                   route("resolve_display", {"avatarCid": None, "bio": "", "displayName": "Bob"})))
        enter(self, "feed")
        self.settle()
        self.js("window.__stub.clearCalls();")
        self.click("#feed-list a.post-author-link")
        self.tick(20)
        self.assertEqual(screen_hooks(self)[:1], [("jumpToPerson", [BOB])])
        self.assertTrue(self.js("return document.getElementById('view-people').classList.contains('active');"))
        self.assertNotIn("#", self.d.current_url.split("/")[-1])


if __name__ == "__main__":
    harness.main()
