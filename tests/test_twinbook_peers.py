import contextlib
import os
import random
import signal
import stat

import pytest
from pxr import Sdf, Usd

from fakes.daemon_exit import PEER_IMPORT_WITHOUT_WAITS, exit_while
from fakes.full_disk import on_disk, open_layers
from fakes.racing_mkdir import racing_mkdir
from quenvar_platform.core import twinbook

HISTORY = "resultsHistory"

PEER_TEXT = """#usda 1.0

over "demo"
{
    double quenvar:current:cd = 0.99
    double quenvar:product:wheelbase = 2.9
}
"""


def history_of(path, prim="/demo"):
    on_disk = Sdf.Layer.OpenAsAnonymous(str(path))
    attribute = on_disk.GetPrimAtPath(prim).attributes.get(HISTORY)
    return None if attribute is None else list(attribute.default)


def sublayers_of(usda):
    on_disk = Sdf.Layer.OpenAsAnonymous(str(usda))
    return list(on_disk.subLayerPaths)


def snapshot(folder):
    return {path: path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


class TestHistoryImport:
    EXISTING = [
        "2026-01-01T00:00:00+00:00|domain=aero|cd=0.30|run=aaaaaaaaaaaa",
        "2026-01-02T00:00:00+00:00|domain=aero|cd=0.31",
    ]

    @pytest.fixture
    def product(self, make_product):
        return make_product(layers={"prototype": {HISTORY: ("string[]", self.EXISTING)}, "design_intent": {}})

    def test_importing_twice_adds_once(self, product):
        incoming = ["2026-03-01T00:00:00+00:00|domain=aero|cd=0.28|run=bbbbbbbbbbbb",
                    "2025-12-01T00:00:00+00:00|domain=aero|cd=0.33"]
        assert twinbook.import_history_entries(product, incoming) == 2
        prototype = product.parent / "layers" / "prototype.usda"
        # Appended after what was there, in incoming order, older or not.
        assert history_of(prototype) == self.EXISTING + incoming
        written = snapshot(product.parent)
        assert twinbook.import_history_entries(usda_path=str(product), raw_entries=list(incoming)) == 0
        assert snapshot(product.parent) == written

    @pytest.mark.parametrize(
        ("incoming", "appended"),
        [
            # The run pin decides, whatever else differs.
            (["2026-05-05T00:00:00+00:00|domain=aero|cd=0.1|run=aaaaaaaaaaaa"], []),
            # Without a pin the first field decides, against entries without a pin only.
            (["2026-01-02T00:00:00+00:00|domain=thermal"], []),
            (["2026-01-01T00:00:00+00:00|domain=thermal"], [0]),
            # Of several lines with one identity only the first counts.
            (["t1|run=cccccccccccc", "t2|run=cccccccccccc"], [0]),
            # Only the first run field of a line is its identity.
            (["t3|run=dddddddddddd|run=aaaaaaaaaaaa"], [0]),
            (["t4|run=aaaaaaaaaaaa|run=dddddddddddd"], []),
            # A run field must be spelled exactly; otherwise the timestamp is the identity.
            (["2026-01-02T00:00:00+00:00|RUN=eeeeeeeeeeee"], []),
            (["2026-01-02T00:00:00+00:00| run=eeeeeeeeeeee"], []),
            (["t5|RUN=eeeeeeeeeeee", "t5|run=eeeeeeeeeeee"], [0, 1]),
            # Empty items are skipped; other items count as their text.
            (["", 42, "", 42], [1]),
            (["no bar at all", "no bar at all|x=1"], [0]),
        ],
    )
    def test_identity_rules(self, product, incoming, appended):
        added = twinbook.import_history_entries(product, incoming)
        assert added == len(appended)
        expected = self.EXISTING + [str(incoming[i]) for i in appended]
        assert history_of(product.parent / "layers" / "prototype.usda") == expected

    def test_prototype_gains_the_attribute_when_it_has_none(self, make_product):
        usda = make_product(layers={"prototype": {"quenvar:current:cd": ("double", 0.3)}})
        assert twinbook.import_history_entries(usda, ["t|run=aaaaaaaaaaaa"]) == 1
        assert history_of(usda.parent / "layers" / "prototype.usda") == ["t|run=aaaaaaaaaaaa"]
        assert history_of(usda) is None

    @pytest.mark.parametrize("layers", [None, {"benchmark": {}}], ids=["flat", "no-prototype"])
    def test_products_without_a_prototype_layer_gain_it_in_their_root(self, make_product, layers):
        usda = make_product(layers=layers, root_body={HISTORY: ("string[]", ["t0|run=aaaaaaaaaaaa"])})
        assert twinbook.import_history_entries(usda, ["t1|run=bbbbbbbbbbbb"]) == 1
        assert history_of(usda) == ["t0|run=aaaaaaaaaaaa", "t1|run=bbbbbbbbbbbb"]

    def test_nothing_done_without_a_target(self, make_product, tmp_path):
        usda = make_product(layers={"prototype": {}})
        (usda.parent / "layers" / "prototype.usda").write_text("#usda 1.0\n")
        before = snapshot(usda.parent)
        assert twinbook.import_history_entries(usda, ["t|run=aaaaaaaaaaaa"]) == 0
        assert twinbook.import_history_entries(usda, []) == 0
        assert twinbook.import_history_entries(tmp_path / "nowhere.usda", ["t"]) == 0
        assert snapshot(usda.parent) == before
        bare = tmp_path / "bare.usda"
        bare.write_text('#usda 1.0\ndef "x"\n{\n}\n')
        assert twinbook.import_history_entries(bare, ["t"]) == 0

    @pytest.mark.parametrize("raw_entries", [("t",), "t", None, {"t": 1}])
    def test_only_a_list_is_accepted(self, tmp_path, raw_entries):
        with pytest.raises(TypeError, match="raw_entries"):
            twinbook.import_history_entries(tmp_path / "nowhere.usda", raw_entries)

    def test_peer_lines_read_back_through_the_history_reader(self, product, monkeypatch):
        monkeypatch.setattr(twinbook, "load_product", lambda usda_path: {}, raising=False)
        twinbook.import_history_entries(product, ["2026-01-01T12:00:00+00:00|domain=dynamics|lap_s=81.2|run=ffffffffffff"])
        records = twinbook.load_product_history(product)
        assert [record.get("run") for record in records] == ["aaaaaaaaaaaa", "ffffffffffff", None]
        assert records[1]["domain"] == "dynamics" and records[1]["lap_s"] == 81.2

    def test_an_entrys_identity_is_cut_by_strs_own_split(self, product):
        class Shown:
            def __str__(self):
                return Pieces("t9|run=aaaaaaaaaaaa")

        class Pieces(str):
            def split(self, *args):
                return ["elsewhere"]

        assert twinbook.import_history_entries(product, [Shown()]) == 0  # its run pin is held already
        assert history_of(product.parent / "layers" / "prototype.usda") == self.EXISTING

    def test_failed_save_raises(self, product, monkeypatch):
        monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
        with pytest.raises(RuntimeError, match="prototype.usda"):
            twinbook.import_history_entries(product, ["t|run=bbbbbbbbbbbb"])


def reference_safe_name(name):
    return "".join(c if c.isalnum() or c in "-_" else "_" for c in name) or "peer"


class TestLayerImport:
    @pytest.fixture
    def product(self, make_product):
        return make_product(
            layers={"prototype": {"quenvar:current:cd": ("double", 0.25)}, "design_intent": {}},
            root_body={"quenvar:product:name": ("string", "demo")},
        )

    @pytest.mark.parametrize(
        ("name", "stem"),
        [
            ("peer-7_B", "peer-7_B"),
            ("../x", "___x"),
            ("a b", "a_b"),
            ("", "peer"),
            ("Müller", "Müller"),
            ("ピア", "ピア"),
            ("١٢²Ⅻ", "١٢²Ⅻ"),  # digits and numerals of other scripts stay
            ("a/b\\c:d\x00e\n", "a_b_c_d_e_"),
            ("🚗.usda", "__usda"),
            ("Prototype", "Prototype"),  # stems compare exactly: no clash with the product's own layer
            ("prototype.old", "prototype_old"),
        ],
    )
    def test_safe_names(self, product, name, stem):
        assert twinbook.import_layer_weaker(product, name, PEER_TEXT) is True
        assert (product.parent / "layers" / "imported" / f"{stem}.usda").read_text(encoding="utf-8") == PEER_TEXT
        assert sublayers_of(product)[-1] == f"layers/imported/{stem}.usda"
        assert [path.name for path in (product.parent / "layers" / "imported").iterdir()] == [f"{stem}.usda"]

    def test_safe_names_match_the_plain_rule(self, product):
        rng = random.Random(2112)
        pool = "aZ09-_ ./\\:\x00\tÉßø名ピ١²Ⅻ🚗\u200b\u0301"
        for _ in range(200):
            name = "".join(rng.choice(pool) for _ in range(rng.randint(0, 6)))
            stem = reference_safe_name(name)
            if stem in ("twin", "manufacturing", "prototype", "benchmark", "design_intent"):
                continue
            twinbook.import_layer_weaker(product, name, PEER_TEXT)
            assert (product.parent / "layers" / "imported" / f"{stem}.usda").is_file(), repr(name)

    @pytest.mark.parametrize("name", ["prototype", "twin", "design intent", "design/intent", "benchmark",
                                      "manufacturing"])
    def test_a_peer_never_takes_a_product_layer_name(self, product, name):
        before = snapshot(product.parent)
        assert twinbook.import_layer_weaker(product, name, PEER_TEXT) is False
        assert snapshot(product.parent) == before
        assert not (product.parent / "layers" / "imported").exists()

    @pytest.mark.parametrize(
        "text",
        [
            "",
            "not a layer at all",
            "#usda 1.0\nover \"demo\" {\n",
            "#usda 1.0\n(\n    subLayers = [@../../prototype.usda@]\n)\n",
            "#usda 1.0\n(\n    subLayers = [@/etc/passwd@]\n)\nover \"demo\"\n{\n}\n",
        ],
        ids=["empty", "prose", "truncated", "sublayer-back-into-product", "sublayer-elsewhere"],
    )
    def test_hostile_texts_are_refused(self, product, text):
        before = snapshot(product.parent)
        assert twinbook.import_layer_weaker(product, "peer1", text) is False
        assert snapshot(product.parent) == before
        assert not (product.parent / "layers" / "imported").exists()

    def test_peer_layer_is_weakest_and_only_adds(self, product):
        assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is True
        assert sublayers_of(product) == ["./layers/prototype.usda", "./layers/design_intent.usda",
                                         "layers/imported/peer1.usda"]
        stage = Usd.Stage.Open(str(product))
        prim = stage.GetDefaultPrim()
        assert prim.GetAttribute("quenvar:current:cd").Get() == 0.25  # the product's own value wins
        assert prim.GetAttribute("quenvar:product:wheelbase").Get() == 2.9  # gained from the peer

    def test_reimport_same_and_changed_text(self, product):
        assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is True
        root_before = product.read_bytes()
        mtime = product.stat().st_mtime_ns
        assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is False
        assert product.stat().st_mtime_ns == mtime  # the root is not saved again
        changed = PEER_TEXT.replace("2.9", "3.1")
        assert twinbook.import_layer_weaker(product, "peer1", changed) is True
        assert product.read_bytes() == root_before
        assert (product.parent / "layers" / "imported" / "peer1.usda").read_text() == changed
        # Written under a temporary name and moved into place: nothing else is left behind.
        assert [path.name for path in (product.parent / "layers" / "imported").iterdir()] == ["peer1.usda"]

    def test_an_open_stage_sees_the_new_peer_text(self, product):
        stage = Usd.Stage.Open(str(product))
        twinbook.import_layer_weaker(product, "peer1", PEER_TEXT)
        wheelbase = stage.GetDefaultPrim().GetAttribute("quenvar:product:wheelbase")
        assert wheelbase.Get() == 2.9
        twinbook.import_layer_weaker(product, "peer1", PEER_TEXT.replace("2.9", "3.1"))
        assert wheelbase.Get() == 3.1

    def test_crlf_text_always_counts_as_changed(self, product):
        text = PEER_TEXT.replace("\n", "\r\n")
        assert twinbook.import_layer_weaker(product, "peer1", text) is True
        assert twinbook.import_layer_weaker(product, "peer1", text) is True
        assert sublayers_of(product).count("layers/imported/peer1.usda") == 1

    def test_entry_written_otherwise_is_a_different_entry(self, product):
        root = Sdf.Layer.FindOrOpen(str(product))
        root.subLayerPaths.append("./layers/imported/peer1.usda")
        root.Save()
        assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is True
        assert sublayers_of(product)[-2:] == ["./layers/imported/peer1.usda", "layers/imported/peer1.usda"]

    def test_missing_root_writes_nothing(self, tmp_path):
        assert twinbook.import_layer_weaker(tmp_path / "demo" / "demo.usda", "peer1", PEER_TEXT) is False
        assert not (tmp_path / "demo").exists()

    # A file of the peer's own name holds anything another host or a user
    # left there: it is compared with the peer's text as bytes, its line ends
    # read as LF, and anything else is replaced by that text, as any other
    # content at the name is. An import whose root save fails puts back what
    # stood there, byte for byte; so no file there stops later imports.
    STANDING_FILES = {
        "bytes that are no UTF-8": (b"#usda 1.0\n\xff\xfe", True),
        "text in another encoding": (PEER_TEXT.replace("demo", "d\xe9mo").encode("latin-1"), True),
        "other text": (PEER_TEXT.replace("0.99", "0.5").encode(), True),
        "the text cut short": (PEER_TEXT.encode()[:-1], True),
        "the text and more": (PEER_TEXT.encode() + b"\n", True),
        "the text": (PEER_TEXT.encode(), False),
        "the text with CR LF line ends": (PEER_TEXT.replace("\n", "\r\n").encode(), False),
        "the text with CR line ends": (PEER_TEXT.replace("\n", "\r").encode(), False),
    }

    @pytest.mark.parametrize(("held", "changed"), STANDING_FILES.values(), ids=STANDING_FILES)
    def test_whatever_file_stands_at_the_peers_name_is_compared_as_bytes(self, product, monkeypatch, held,
                                                                          changed):
        stored = product.parent / "layers" / "imported" / "peer1.usda"
        stored.parent.mkdir(parents=True)
        stored.write_bytes(held)
        with monkeypatch.context() as patched:
            patched.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
            with pytest.raises(RuntimeError, match="demo.usda"):
                twinbook.import_layer_weaker(product, "peer1", PEER_TEXT)
        assert stored.read_bytes() == held
        assert "imported" not in product.read_text()
        # Listed, the import answers whether the file changed.
        assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is True
        stored.write_bytes(held)
        assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is changed
        assert stored.read_bytes() == PEER_TEXT.encode()
        assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is False
        assert sublayers_of(product).count("layers/imported/peer1.usda") == 1

    @pytest.mark.parametrize(("name", "text"), [(b"peer", PEER_TEXT), (None, PEER_TEXT), ("peer", None),
                                                ("peer", PEER_TEXT.encode())])
    def test_name_and_text_must_be_text(self, product, name, text):
        with pytest.raises(TypeError, match="name|usda_text"):
            twinbook.import_layer_weaker(product, name, text)

    def test_failed_root_save_raises_and_leaves_the_open_root_as_it_was(self, product, monkeypatch):
        root = Sdf.Layer.FindOrOpen(str(product))  # held open, as the MCP server holds it
        listed = list(root.subLayerPaths)
        monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
        with pytest.raises(RuntimeError, match="demo.usda"):
            twinbook.import_layer_weaker(product, "peer1", PEER_TEXT)
        assert list(root.subLayerPaths) == listed

    # What layers/imported/ holds before an import: nothing (no folder), an
    # empty folder, or a peer file of the name, which a layer of this process
    # may hold open (clean, or with edits not saved yet).
    EARLIER_PEERS = [
        pytest.param(None, None, id="no folder"),
        pytest.param("", None, id="empty folder"),
        pytest.param(PEER_TEXT.replace("0.99", "0.5"), None, id="other text"),
        pytest.param(PEER_TEXT.replace("0.99", "0.5"), "clean", id="other text, held open"),
        pytest.param(PEER_TEXT.replace("0.99", "0.5"), "unsaved edits", id="other text, held open with unsaved edits"),
        pytest.param(PEER_TEXT, "clean", id="same text, held open"),
    ]

    @staticmethod
    def earlier_peer(product, text, held):
        imported = product.parent / "layers" / "imported"
        if text is None:
            return {}
        imported.mkdir()
        if not text:
            return {}
        (imported / "peer1.usda").write_text(text)
        if held is None:
            return {}
        layer = Sdf.Layer.FindOrOpen(str(imported / "peer1.usda"))
        if held == "unsaved edits":
            Sdf.CreatePrimInLayer(layer, "/unsaved")
        return {"peer1.usda": layer}

    @pytest.mark.parametrize(("text", "held"), EARLIER_PEERS)
    def test_failed_root_save_removes_the_file_the_import_made_and_puts_back_what_it_replaced(
            self, product, monkeypatch, text, held):
        layers = self.earlier_peer(product, text, held)
        # The folder stays once made, as a successful import leaves it.
        before = {**on_disk(product.parent), os.path.join("layers", "imported"): "folder"}, open_layers(layers)
        monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
        with pytest.raises(RuntimeError, match="demo.usda"):
            twinbook.import_layer_weaker(product, "peer1", PEER_TEXT)
        assert (on_disk(product.parent), open_layers(layers)) == before

    @pytest.mark.parametrize(("text", "held"), EARLIER_PEERS)
    def test_an_import_that_goes_through_leaves_only_the_peer_file(self, product, text, held):
        layers = self.earlier_peer(product, text, held)
        before = on_disk(product.parent)
        assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is True
        after = on_disk(product.parent)
        stored = os.path.join("layers", "imported", "peer1.usda")
        assert after.pop(stored) == PEER_TEXT
        assert after.pop("demo.usda") != before.pop("demo.usda")
        before.pop(stored, None)
        assert after == {**before, os.path.join("layers", "imported"): "folder"}
        # A layer of the peer file open in this process shows the new text.
        assert [("0.99" in layer.ExportToString(), layer.dirty) for layer in layers.values()] == [(True, False)] * len(
            layers)


# A peer file that is a link to a file elsewhere: a symbolic link (also one
# whose file is missing, one to another account's private file, one to a
# device and one to a FIFO, which no one may ever write to), or a hard link.
# The file the link names is never written, nor opened: an import that goes
# through leaves a file of the peer's own in the link's place, one that
# fails leaves the link.
LINKED_PEERS = [
    "symbolic link", "symbolic link to a missing file", "hard link", "symbolic link to a FIFO",
    pytest.param("symbolic link to another account's file", marks=pytest.mark.skipif(
        os.geteuid() != 0, reason="makes a file of another account's: needs root")),
    pytest.param("symbolic link to a device", marks=pytest.mark.skipif(
        os.geteuid() != 0, reason="makes a device node: needs root")),
]


def identity(path):
    """What a file is: its bytes (none for a FIFO), or the device it stands for, whose it is, its mode, and which
    file it is."""
    status = os.lstat(path)
    if stat.S_ISCHR(status.st_mode):
        held = status.st_rdev
    else:
        held = None if stat.S_ISFIFO(status.st_mode) else path.read_bytes()
    return held, status.st_mode, status.st_uid, status.st_ino


@contextlib.contextmanager
def never_waiting_long(seconds=10):
    """A call that waits on a file (a FIFO no one writes to) raises TimeoutError, rather than hang the tests."""
    def give_up(signum, frame):
        raise TimeoutError(f"still waiting after {seconds} s")

    previous = signal.signal(signal.SIGALRM, give_up)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("saved", [True, False], ids=["import goes through", "root save fails"])
@pytest.mark.parametrize("link", LINKED_PEERS)
def test_a_linked_peer_file_becomes_a_file_of_its_own_and_the_linked_file_stays_as_it_was(
        make_product, tmp_path, monkeypatch, link, saved):
    product = make_product(layers={"prototype": {}})
    imported = product.parent / "layers" / "imported"
    imported.mkdir()
    elsewhere, peer = tmp_path / "shared" / "peer1.usda", imported / "peer1.usda"
    elsewhere.parent.mkdir()
    old = PEER_TEXT.replace("0.99", "0.5")
    if link == "symbolic link to a device":
        os.mknod(elsewhere, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    elif link == "symbolic link to a FIFO":
        os.mkfifo(elsewhere)
    elif link != "symbolic link to a missing file":
        elsewhere.write_text(old)
    if link == "symbolic link to another account's file":
        os.chown(elsewhere, 65534, 65534)
        elsewhere.chmod(0o600)
    if link == "hard link":
        os.link(elsewhere, peer)
    else:
        peer.symlink_to(elsewhere)
    before = identity(elsewhere) if os.path.lexists(elsewhere) else None
    if not saved:
        monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
        with never_waiting_long(), pytest.raises(RuntimeError, match="demo.usda"):
            twinbook.import_layer_weaker(product, "peer1", PEER_TEXT)
    else:
        with never_waiting_long():
            assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is True
    assert (identity(elsewhere) if os.path.lexists(elsewhere) else None) == before
    if saved:
        assert not peer.is_symlink() and peer.read_text() == PEER_TEXT
        assert os.lstat(peer).st_nlink == 1
    elif link == "hard link":
        assert os.path.samefile(peer, elsewhere)
    else:
        assert os.readlink(peer) == str(elsewhere)
    assert os.listdir(imported) == ["peer1.usda"]
    assert os.listdir(elsewhere.parent) == (["peer1.usda"] if os.path.lexists(elsewhere) else [])


# What stands at the peer's name itself (planted, it may be, in a shared
# folder) may be a FIFO no one writes to, or a device that no driver answers:
# the import opens neither, and a file of the peer's own takes the name. A
# file of the peer's own there is read, and the same text changes nothing.
@pytest.mark.parametrize("standing", [
    "FIFO",
    pytest.param("device", marks=pytest.mark.skipif(os.geteuid() != 0, reason="makes a device node: needs root")),
    "same text",
])
def test_a_fifo_or_device_at_the_peers_name_is_replaced_unopened(make_product, standing):
    product = make_product(layers={"prototype": {}})
    imported = product.parent / "layers" / "imported"
    imported.mkdir()
    peer = imported / "peer1.usda"
    if standing == "same text":
        assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is True
    elif standing == "FIFO":
        os.mkfifo(peer)
    else:
        os.mknod(peer, stat.S_IFCHR | 0o666, os.makedev(0, 0))
    with never_waiting_long():
        assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is (standing != "same text")
    assert stat.S_ISREG(os.lstat(peer).st_mode) and peer.read_text() == PEER_TEXT
    assert sublayers_of(product).count("layers/imported/peer1.usda") == 1


@pytest.mark.parametrize("saved", [True, False], ids=["import goes through", "root save fails"])
def test_a_flat_product_gains_both_folders_of_its_peer_and_keeps_them(make_product, monkeypatch, saved):
    product = make_product()
    (product.parent / "layers").rmdir()
    if not saved:
        monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
        with pytest.raises(RuntimeError, match="demo.usda"):
            twinbook.import_layer_weaker(product, "peer1", PEER_TEXT)
        assert on_disk(product.parent) == {"demo.usda": product.read_text(), "layers": "folder",
                                           os.path.join("layers", "imported"): "folder"}
    else:
        assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is True
        assert (product.parent / "layers" / "imported" / "peer1.usda").read_text() == PEER_TEXT


def test_a_failing_import_never_makes_another_import_into_the_product_fail(make_product, monkeypatch):
    """One import makes layers/imported/ and then fails (its root save), while another, which found the folder
    there, has yet to write into it."""
    product = make_product(layers={"prototype": {}})

    failed = []

    def failing_import():
        with monkeypatch.context() as patch:
            patch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
            with pytest.raises(RuntimeError, match="demo.usda") as error:
                twinbook.import_layer_weaker(product, "peer2", PEER_TEXT)
        failed.append(error.type)

    racing_mkdir(monkeypatch, failing_import)
    assert twinbook.import_layer_weaker(product, "peer1", PEER_TEXT) is True
    assert failed == [RuntimeError]
    assert os.listdir(product.parent / "layers" / "imported") == ["peer1.usda"]
    assert sublayers_of(product)[-1] == "layers/imported/peer1.usda"


def test_an_imported_peer_never_takes_a_product_layer_slot(make_product):
    # Roots written before peers were refused such names can still list one.
    usda = make_product(layers={"design_intent": {}, "prototype": {}})
    peer = usda.parent / "layers" / "imported" / "prototype.usda"
    peer.parent.mkdir()
    peer.write_text(PEER_TEXT)
    root = Sdf.Layer.FindOrOpen(str(usda))
    root.subLayerPaths.insert(0, "./layers/imported/prototype.usda")
    root.Save()
    twinbook.ensure_canonical_layer_order(usda)
    assert sublayers_of(usda) == ["./layers/prototype.usda", "./layers/design_intent.usda",
                                  "./layers/imported/prototype.usda"]


# The peer file is written with the GIL let go around the disk writes. A
# daemon thread doing so while the interpreter exits must not end the process
# with an abort. Everything else that would let go of the GIL on the way (the
# file checks, OpenUSD) is replaced by stand-ins that do not, so the write is
# where the thread waits for the GIL.
IMPORT_IN_DAEMON_THREAD = exit_while(
    setup=PEER_IMPORT_WITHOUT_WAITS,
    work="""
        for i in range(1_000_000):
            twinbook.import_layer_weaker(PRODUCT, "peer", "#usda 1.0\\n# %d\\n" % i)
    """,
    teardown=0.3,
    settle=0.3,
)


def test_the_process_exits_cleanly_while_a_daemon_thread_writes_a_peer_file(make_product, fresh_python):
    product = make_product(layers={"prototype": {}})
    (product.parent / "layers" / "imported").mkdir()
    code = IMPORT_IN_DAEMON_THREAD.replace("PRODUCT", repr(str(product)))
    for _ in range(6):  # the interpreter ends the thread at a different point each time
        done = fresh_python(code, timeout=60)
        assert (done.returncode, done.stdout.strip()) == (0, "exiting"), done.stderr[-2000:]
