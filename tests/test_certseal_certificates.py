import hashlib
import hmac
import json
import os
import stat
import textwrap
import time

import pytest

from quenvar_platform.core import certseal
from quenvar_platform.core.certseal import sign_solver_cert, verify_solver_cert


@pytest.fixture
def key_path(tmp_path, monkeypatch):
    """The signing key's file in a temporary QUENVAR_HOME that does not exist yet.

    The module fixed its key path when it loaded, so the path is set on it too.
    """
    from quenvar_platform.core import paths

    home = tmp_path / "users" / "me" / ".quenvar"
    monkeypatch.setenv("QUENVAR_HOME", str(home))
    monkeypatch.setattr(paths, "QUENVAR_HOME", home)
    monkeypatch.setattr(certseal, "_SIGNING_SECRET_PATH", home / ".signing-secret")
    return home / ".signing-secret"


@pytest.fixture
def frozen_clock(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1_760_000_000.987)
    return 1_760_000_000


def expected_signature(key, payload):
    return hmac.new(key, payload.encode("utf-8"), hashlib.sha256).hexdigest()


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_certificate_is_plain_sorted_json_signed_with_the_local_key(key_path, frozen_clock):
    scope = {"products": ["aurora", "sedan"], "limits": {"z": 0.1, "a": 1 / 3}, "owner": "Zoë 😀"}
    cert = sign_solver_cert("aero-rans", "reg.example/aero:1.4", "sha256:abc", scope)

    assert list(cert) == ["payload", "signature", "scheme"]
    assert cert["scheme"] == "hmac-sha256"
    assert cert["payload"] == (
        '{"alias":"aero-rans","image":"reg.example/aero:1.4","image_digest":"sha256:abc",'
        f'"registered_at":{frozen_clock},'
        '"scope":{"limits":{"a":0.3333333333333333,"z":0.1},"owner":"Zo\\u00eb \\ud83d\\ude00",'
        '"products":["aurora","sedan"]}}'
    )
    assert cert["signature"] == expected_signature(key_path.read_bytes(), cert["payload"])
    assert verify_solver_cert({"alias": "aero-rans", "cert": cert}) == "verified"


@pytest.mark.parametrize("scope", [None, {}])
def test_absent_or_empty_scope_is_an_empty_object_and_signing_is_deterministic(key_path, frozen_clock, scope):
    first = sign_solver_cert("a", "img", "", scope)
    again = sign_solver_cert(alias="a", image="img", image_digest="", scope=scope)
    assert first == again
    assert first["payload"].endswith(',"scope":{}}')
    assert json.loads(first["payload"])["registered_at"] == frozen_clock


class Text(str):
    pass


@pytest.mark.parametrize(
    ("call", "argument"),
    [
        (lambda: sign_solver_cert(None, "img", ""), "alias"),
        (lambda: sign_solver_cert(Text("a"), "img", ""), "alias"),
        (lambda: sign_solver_cert("a", b"img", ""), "image"),
        (lambda: sign_solver_cert("a", "img", None), "image_digest"),
        (lambda: sign_solver_cert("a", "img", "", scope=[("k", 1)]), "scope"),
        (lambda: verify_solver_cert(None), "record"),
        (lambda: verify_solver_cert([("cert", {})]), "record"),
    ],
)
def test_wrong_argument_types_are_refused_before_the_key_is_touched(key_path, call, argument):
    with pytest.raises(TypeError, match=rf"^{argument} must be"):
        call()
    assert not key_path.parent.exists()


def test_scope_without_json_form_raises_before_the_key_is_made(key_path):
    with pytest.raises(TypeError):
        sign_solver_cert("a", "img", "", {"when": object()})
    assert not key_path.parent.exists()


def test_first_signature_creates_home_and_a_private_32_byte_key(key_path):
    sign_solver_cert("a", "img", "")
    assert len(key_path.read_bytes()) == 32
    assert mode_of(key_path) == 0o600
    assert sorted(os.listdir(key_path.parent)) == [".signing-secret"]
    key = key_path.read_bytes()
    sign_solver_cert("b", "img", "")
    assert key_path.read_bytes() == key  # made once, never rewritten


def test_a_planted_temporary_name_is_never_written_through(key_path, tmp_path):
    key_path.parent.mkdir(parents=True)
    victim = tmp_path / "victim"
    victim.write_bytes(b"someone else's file")
    os.chmod(victim, 0o644)
    planted = key_path.with_name(".signing-secret.tmp")
    planted.symlink_to(victim)

    cert = sign_solver_cert("a", "img", "")

    assert victim.read_bytes() == b"someone else's file" and mode_of(victim) == 0o644
    assert planted.is_symlink()
    assert mode_of(key_path) == 0o600 and len(key_path.read_bytes()) == 32
    assert cert["signature"] == expected_signature(key_path.read_bytes(), cert["payload"])
    assert sorted(os.listdir(key_path.parent)) == [".signing-secret", ".signing-secret.tmp"]


def test_two_first_signers_at_once_both_sign_with_the_key_on_disk(key_path, monkeypatch):
    """The other signer publishes its key while this one is making its own."""
    key_path.parent.mkdir(parents=True)
    real_urandom = os.urandom

    def other_signer_wins(size):
        key_path.write_bytes(b"the other signer's key")
        return real_urandom(size)

    monkeypatch.setattr(os, "urandom", other_signer_wins)
    cert = sign_solver_cert("a", "img", "")

    assert key_path.read_bytes() == b"the other signer's key"
    assert cert["signature"] == expected_signature(b"the other signer's key", cert["payload"])
    assert verify_solver_cert({"alias": "a", "cert": cert}) == "verified"
    assert sorted(os.listdir(key_path.parent)) == [".signing-secret"]


def test_an_existing_short_key_is_used_unchanged(key_path, frozen_clock):
    key_path.parent.mkdir(parents=True)
    key_path.write_bytes(b"0123456789abcdef")
    cert = sign_solver_cert("a", "img", "d")
    assert key_path.read_bytes() == b"0123456789abcdef"
    assert cert["signature"] == expected_signature(b"0123456789abcdef", cert["payload"])


def test_an_empty_key_file_is_not_a_key(key_path):
    key_path.parent.mkdir(parents=True)
    key_path.write_bytes(b"")
    forged_payload = '{"alias":"a"}'
    forged = {"payload": forged_payload, "signature": expected_signature(b"", forged_payload), "scheme": "hmac-sha256"}

    with pytest.raises(RuntimeError) as raised:
        sign_solver_cert("a", "img", "")
    first_line, *hints = str(raised.value).splitlines()
    assert str(key_path) in first_line and "empty" in first_line
    assert hints and all(line.startswith("  ") for line in hints)
    assert any("quenvar solver add" in line for line in hints)

    assert verify_solver_cert({"alias": "a", "cert": forged}) == "unverified"
    assert key_path.read_bytes() == b""


@pytest.mark.parametrize("cert", ["absent", None, {}, "", "a certificate as text", [], 0])
def test_records_without_a_certificate_are_missing_and_make_no_key(key_path, cert):
    record = {"alias": "a"} if cert == "absent" else {"alias": "a", "cert": cert}
    assert verify_solver_cert(record) == "missing"
    assert not key_path.parent.exists()


@pytest.mark.parametrize(
    "cert",
    [
        {"payload": '{"alias":"a"}', "signature": "ab" * 32, "scheme": "HMAC-SHA256"},
        {"payload": '{"alias":"a"}', "signature": "ab" * 32},
        {"payload": "", "signature": "ab" * 32, "scheme": "hmac-sha256"},
        {"payload": '{"alias":"a"}', "signature": "", "scheme": "hmac-sha256"},
    ],
)
def test_certificates_failing_the_form_checks_are_unverified_without_touching_the_key(key_path, cert):
    assert verify_solver_cert({"alias": "a", "cert": cert}) == "unverified"
    assert not key_path.parent.exists()


def test_verification_binds_the_signature_and_the_alias_only(key_path):
    cert = sign_solver_cert("aero-rans", "img:1", "sha256:abc", {"products": ["aurora"]})
    record = {"alias": "aero-rans", "image": "img:1", "cert": cert}

    assert verify_solver_cert(record) == "verified"
    assert verify_solver_cert({**record, "image": "img:2", "domain": "aero"}) == "verified"
    assert verify_solver_cert({**record, "alias": "aero-les"}) == "unverified"
    assert verify_solver_cert({"cert": cert}) == "unverified"

    tampered = cert["payload"].replace("img:1", "img:2")
    assert verify_solver_cert({**record, "cert": {**cert, "payload": tampered}}) == "unverified"
    shouted = cert["signature"].upper()
    assert verify_solver_cert({**record, "cert": {**cert, "signature": shouted}}) == "unverified"


def test_empty_alias_verifies_only_against_an_empty_alias(key_path):
    cert = sign_solver_cert("", "img", "")
    assert verify_solver_cert({"alias": "", "cert": cert}) == "verified"
    assert verify_solver_cert({"cert": cert}) == "unverified"
    assert verify_solver_cert({"alias": None, "cert": cert}) == "unverified"


class ClaimsAscii(str):
    """Text whose own isascii() says yes whatever it holds."""

    def isascii(self):
        return True


def signed(key_path, payload):
    """A certificate over any payload, made with the host's own key (as a forger with the key could)."""
    sign_solver_cert("seed", "img", "")  # make sure the key exists
    return {"payload": payload, "signature": expected_signature(key_path.read_bytes(), payload),
            "scheme": "hmac-sha256"}


@pytest.mark.parametrize(
    "change",
    [
        lambda cert: {**cert, "signature": "é" * 64},
        lambda cert: {**cert, "signature": ClaimsAscii("é" * 64)},
        lambda cert: {**cert, "signature": cert["signature"].encode()},
        lambda cert: {**cert, "signature": 12345},
        lambda cert: {**cert, "payload": cert["payload"].encode()},
        lambda cert: {**cert, "payload": 7},
        lambda cert: {**cert, "payload": "\ud800"},
    ],
)
def test_signatures_or_payloads_of_the_wrong_kind_are_unverified_not_errors(key_path, change):
    cert = signed(key_path, '{"alias":"a"}')
    assert verify_solver_cert({"alias": "a", "cert": cert}) == "verified"
    assert verify_solver_cert({"alias": "a", "cert": change(cert)}) == "unverified"


@pytest.mark.parametrize("payload", ['["a"]', '"a"', "null", "not json at all", '{"alias":"a"'])
def test_correctly_signed_payloads_that_are_not_json_objects_are_unverified(key_path, payload):
    assert verify_solver_cert({"alias": "a", "cert": signed(key_path, payload)}) == "unverified"


def test_a_new_key_makes_every_earlier_certificate_unverified(key_path):
    cert = sign_solver_cert("a", "img", "")
    key_path.unlink()
    assert verify_solver_cert({"alias": "a", "cert": cert}) == "unverified"
    assert len(key_path.read_bytes()) == 32 and mode_of(key_path) == 0o600


def test_key_path_is_fixed_from_the_home_directory_when_the_module_loads(fresh_python, tmp_path):
    home = tmp_path / "quenvar-home"
    code = textwrap.dedent(
        """
        from pathlib import Path
        from quenvar_platform.core import paths
        from quenvar_platform.core import certseal
        print(certseal._SIGNING_SECRET_PATH)
        paths.QUENVAR_HOME = Path("/elsewhere")
        certseal.sign_solver_cert("a", "img", "")
        print(certseal._SIGNING_SECRET_PATH, certseal._SIGNING_SECRET_LENGTH)
        """
    )
    done = fresh_python(code, env={"QUENVAR_HOME": str(home)})
    assert done.returncode == 0, done.stderr
    key = home / ".signing-secret"
    assert done.stdout.splitlines() == [str(key), f"{key} 32"]
    assert len(key.read_bytes()) == 32


def test_module_cannot_load_without_the_home_directory_constant(fresh_python):
    code = textwrap.dedent(
        """
        import sys, types
        sys.modules["quenvar_platform.core.paths"] = types.ModuleType("quenvar_platform.core.paths")
        try:
            import quenvar_platform.core.certseal
        except ImportError as error:
            print("ImportError", error.__cause__ or error)
        """
    )
    done = fresh_python(code)
    assert done.stdout.startswith("ImportError"), done.stdout + done.stderr
    assert "QUENVAR_HOME" in done.stdout
