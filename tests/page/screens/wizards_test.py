#!/usr/bin/python3
"""The export and import wizards on the stand-in."""
import json

import harness
import records
from harness import PageCase, routes_with
from screens import ME, args_of, enter, route, toast


def summary(**over):
    s = {"node_id": ME, "post_count": 12, "blob_count": 3, "has_identity_key": True, "has_follows": False,
         "export_date": 1772445600000, "scope": "everything"}
    s.update(over)
    return json.dumps(s)


class Export(PageCase):
    def open_export(self, *extra):
        self.open_page(routes_with(*extra))
        enter(self, "settings")
        self.click("#export-btn")

    def status(self):
        return self.text("export-status")

    def test_scopes_folder_and_browse(self):
        self.open_export({"name": "pick_folder", "answers": [{"value": None}, {"error": "x"}, {"value": "/mnt/usb"}]},
                         route("export_data", "Exported 0 posts"))
        self.assertEqual(self.js("return [...document.querySelectorAll('input[name=export-scope]')].map(r => "
                                 "[r.value, r.checked, r.parentElement.textContent.trim()]);"),
                         [["identity_only", False, "Identity key only (tiny backup)"],
                          ["posts_only", False, "Posts + media (no key \u2014 safe to share)"],
                          ["posts_with_identity", True, "Posts + media + identity key"],
                          ["everything", False, "Everything (posts, key, follows, settings)"]])
        self.axe(".export-box")
        for expected in ("Downloads", "Downloads", "/mnt/usb"):
            self.click("#export-browse")
            self.settle()
            self.assertEqual(self.js("return document.getElementById('export-output-dir').value;"), expected)
        self.assertEqual(args_of(self, "pick_folder")[0], {"title": "Choose export folder"})
        self.js("document.getElementById('export-output-dir').value = '   ';"
                "document.querySelector('input[name=export-scope][value=posts_only]').click();")
        self.click("#export-go")
        self.settle()
        self.assertEqual(args_of(self, "export_data"), [{"scope": "posts_only", "outputDir": "Downloads"}])
        self.assertEqual(self.calls("share_file"), [])
        self.assertEqual((self.status(), toast(self)), ("Exported 0 posts", "Export complete!"))
        self.js("for (const r of document.querySelectorAll('input[name=export-scope]')) r.checked = false;")
        self.click("#export-go")
        self.assertEqual(self.status(), "Select a scope")

    def test_archive_path_and_share_answers(self):
        answer = "Exported 4 posts, 2 blobs to 2 file(s):   /home/a b/nimbrel-export-ab12cd34.zip, /home/a b/part-2.zip"
        path = "/home/a b/nimbrel-export-ab12cd34.zip, /home/a b/part-2.zip"
        cases = [({"value": "Cancelled"}, "Export saved internally. " + answer),
                 ({"value": path}, path),
                 ({"error": "no share"}, answer)]
        for share, status in cases:
            with self.subTest(share=share):
                self.open_export(route("export_data", answer), {"name": "share_file", "answers": [{"held": True}]})
                self.click("#export-go")
                self.settle()
                self.assertEqual(self.status(), "Saving to device...")
                self.assertTrue(self.js("return document.getElementById('export-go').disabled;"))
                self.assertEqual(args_of(self, "share_file"), [{"filePath": path, "mimeType": "application/zip"}])
                self.release("share_file", share)
                self.settle()
                self.assertEqual((self.status(), toast(self)), (status, "Export complete!"))
                self.assertFalse(self.js("return document.getElementById('export-go').disabled;"))
                self.assertTrue(self.shown("#export-go"), "the dialog stays open")

    def test_failure(self):
        self.open_export({"name": "export_data", "answers": [{"error": "disk full"}]})
        self.click("#export-go")
        self.settle()
        self.assertEqual((self.status(), toast(self)), ("Error: disk full", "Export failed: disk full"))
        self.click("#export-cancel")
        self.assertEqual(self.js("return document.querySelectorAll('.image-lightbox').length;"), 0)


class Import(PageCase):
    def open_import(self, *extra):
        self.open_page(routes_with(*extra))
        enter(self, "settings")
        self.click("#import-btn")

    def status(self):
        return self.text("import-status")

    def add_identity(self):
        return self.js("const r = document.querySelector('input[name=import-action][value=add_identity]');"
                       "return [r.disabled, r.parentElement.style.opacity];")

    def test_preview_key_field_and_actions(self):
        self.open_import({"name": "import_summary", "answers": [
            {"value": summary(has_identity_key=False)}, {"error": "not a zip"}, {"value": summary()}]},
            {"name": "pick_file", "answers": [{"value": "/tmp/x.zip"}]},
            route("import_as_personas_cmd", "as personas"), route("import_as_new_identity", "new identity"),
            route("import_public_posts", "posts"), route("import_merge_with_key", "merged"))
        self.assertFalse(self.shown("#import-go"))
        self.assertFalse(self.shown("#import-action-box"))
        self.click("#import-preview")
        self.assertEqual(self.status(), "Enter a ZIP path")
        self.click("#import-browse")
        self.settle()
        self.assertEqual(args_of(self, "pick_file"), [{"title": "Select export ZIP", "filterName": "ZIP files",
                                                       "filterExt": ["zip"]}])
        self.click("#import-preview")
        self.settle()
        self.assertEqual(args_of(self, "import_summary"), [{"zipPath": "/tmp/x.zip"}])
        lines = self.js("return [...document.querySelectorAll('#import-summary-box div')].map(d => d.textContent);")
        self.assertEqual(lines[:3], ["Node: " + ME[:16] + "...", "Posts: 12 Blobs: 3", "Has key: No Follows: No"])
        self.assertEqual(lines[3], "Exported: " + self.js("return new Date(1772445600000).toLocaleDateString();"))
        self.assertEqual(self.add_identity(), [True, "0.4"])
        self.assertTrue(self.shown("#import-go"))
        self.assertEqual(self.status(), "")
        self.axe(".import-box")
        self.click("#import-preview")
        self.settle()
        self.assertEqual(self.status(), "Error: not a zip")
        self.click("#import-preview")
        self.settle()
        self.assertEqual(self.add_identity(), [False, ""])
        # The key field only for the merge.
        for action, shown in (("merge_key", True), ("import_posts", False), ("merge_key", True)):
            self.click('input[name=import-action][value="%s"]' % action)
            self.assertEqual(self.shown("#merge-key-input"), shown)
        self.assertEqual(self.js("const k = document.getElementById('import-merge-key');"
                                 "return [k.type, k.maxLength, k.placeholder];"),
                         ["password", 64, "Original identity key (64 hex chars)"])
        self.js("document.getElementById('import-merge-key').value = arguments[0];", "a" * 63)
        self.clear_calls()
        self.click("#import-go")
        self.settle()
        self.assertEqual(self.status(), "Key must be 64 hex characters")
        self.assertEqual(self.calls(), [])
        self.assertFalse(self.js("return document.getElementById('import-go').disabled;"))
        self.js("document.getElementById('import-merge-key').value = arguments[0];", " " + "b" * 64 + " ")
        for action, command, args, answer in (
                ("merge_key", "import_merge_with_key", {"zipPath": "/tmp/x.zip", "keyHex": "b" * 64}, "merged"),
                ("as_personas", "import_as_personas_cmd", {"zipPath": "/tmp/x.zip"}, "as personas"),
                ("add_identity", "import_as_new_identity", {"zipPath": "/tmp/x.zip"}, "new identity"),
                ("import_posts", "import_public_posts", {"zipPath": "/tmp/x.zip"}, "posts")):
            with self.subTest(action):
                self.click('input[name=import-action][value="%s"]' % action)
                self.clear_calls()
                self.click("#import-go")
                self.settle()
                self.assertEqual([(c["name"], c["args"]) for c in self.calls()], [(command, args)])
                self.assertEqual((self.status(), toast(self)), (answer, "Import complete!"))
                self.assertTrue(self.shown("#import-go"), "the dialog stays open")

    def test_import_failure_and_no_action(self):
        self.open_import(route("import_summary", summary(has_identity_key=False)),
                         {"name": "import_as_personas_cmd", "answers": [{"error": "corrupt"}]})
        self.js("document.getElementById('import-zip-path').value = ' /tmp/y.zip ';")
        self.click("#import-preview")
        self.settle()
        self.click("#import-go")
        self.settle()
        self.assertEqual(args_of(self, "import_as_personas_cmd"), [{"zipPath": "/tmp/y.zip"}])
        self.assertEqual((self.status(), toast(self)), ("Error: corrupt", "Import failed: corrupt"))
        self.js("for (const r of document.querySelectorAll('input[name=import-action]')) r.checked = false;")
        self.click("#import-go")
        self.assertEqual(self.status(), "Select an import action")

    def test_first_run_chooser_opens_the_wizard(self):
        self.open_page(routes_with(get_node_info=records.node_info(hasProfile=False),
                                   list_identities=[records.identity_info()]))
        self.settle()
        self.click("#first-run-import")
        self.assertTrue(self.shown(".import-box"))
        self.assertEqual(self.js("return document.querySelectorAll('.image-lightbox').length;"), 1)


if __name__ == "__main__":
    harness.main()
