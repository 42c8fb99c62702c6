import json
import random
import re
from types import SimpleNamespace

import pytest

import quenvar_platform.llm
from quenvar_platform.core import certification
from quenvar_platform.core.certification import (
    VERDICTS,
    CertificationError,
    _parse,
    check_release,
    release_facts,
)

NOT_JSON = "the model's answer was not JSON, so there are no findings to read: "
NO_FINDINGS = "the model's answer had no 'findings' list"
EMPTY_REGULATION = "the regulation text is empty - there is nothing to check against"


class Vec3:
    """A value of a USD attribute type: no JSON form, a text form."""

    def __str__(self):
        return "(1, 2, 3)"


class ScriptedModel:
    """A client whose `chat` answers with the scripted text and keeps every request."""

    def __init__(self, content):
        self.content = content
        self.requests = []

    def chat(self, *args, **kwargs):
        self.requests.append((args, kwargs))
        if isinstance(self.content, BaseException):
            raise self.content
        return SimpleNamespace(content=self.content, tool_calls=[])


def finding(requirement, verdict, evidence="", confidence="low"):
    return {"requirement": requirement, "verdict": verdict, "evidence": evidence, "confidence": confidence}


RELEASE = {
    "metadata": {
        "version": "v1.2",
        "timestamp": "2026-01-05T10:00:00+00:00",
        "notes": "first road test",
        "git_commit": None,
        "source": "aurora.usda",
        "validation_summary": "3/4 gates passed",
        "layers": ["design_intent", "prototype"],
        "path": "/products/aurora/releases/v1.2.usda",
    },
    "attributes": {"quenvar:current:range_km": 512.5, "quenvar:product:name": "Aurora é", "extent": Vec3()},
    "layer_attributes": {"prototype": {"quenvar:current:range_km": 512.5}, "design_intent": {}},
}

FACTS_TEXT = """{
  "composed_values": {
    "extent": "(1, 2, 3)",
    "quenvar:current:range_km": 512.5,
    "quenvar:product:name": "Aurora \\u00e9"
  },
  "git_commit": null,
  "layers_captured": [
    "design_intent",
    "prototype"
  ],
  "notes": "first road test",
  "per_layer_values": {
    "design_intent": {},
    "prototype": {
      "quenvar:current:range_km": 512.5
    }
  },
  "source": "aurora.usda",
  "timestamp": "2026-01-05T10:00:00+00:00",
  "validation_summary": "3/4 gates passed",
  "version": "v1.2"
}"""


@pytest.fixture
def no_factory(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the client factory was asked")

    monkeypatch.setattr(quenvar_platform.llm, "get_client", refuse)


# ---- the release facts ------------------------------------------------------

def test_release_facts_are_the_releases_own_record_and_nothing_else():
    facts = release_facts(RELEASE)
    assert list(facts) == ["version", "timestamp", "notes", "git_commit", "source", "validation_summary",
                           "layers_captured", "composed_values", "per_layer_values"]
    assert facts["version"] == "v1.2" and facts["git_commit"] is None
    assert facts["layers_captured"] is RELEASE["metadata"]["layers"]  # taken over, not converted
    assert facts["composed_values"] == RELEASE["attributes"]
    assert facts["composed_values"] is not RELEASE["attributes"]
    assert facts["composed_values"]["extent"] is RELEASE["attributes"]["extent"]
    assert list(facts["per_layer_values"]) == ["prototype", "design_intent"]
    assert facts["per_layer_values"]["prototype"] is not RELEASE["layer_attributes"]["prototype"]
    assert "/products/aurora/releases/v1.2.usda" not in repr(facts)


@pytest.mark.parametrize("release", [{}, {"metadata": None, "attributes": None, "layer_attributes": {}},
                                     {"metadata": {}, "attributes": {}}])
def test_an_empty_release_gives_null_facts(release):
    assert release_facts(release) == {
        "version": None, "timestamp": None, "notes": None, "git_commit": None, "source": None,
        "validation_summary": None, "layers_captured": None, "composed_values": {}, "per_layer_values": {},
    }


# ---- the model call ---------------------------------------------------------

def test_one_chat_carries_the_system_prompt_the_regulation_and_the_facts():
    model = ScriptedModel('{"findings": []}')
    check_release(RELEASE, "\n  R1: range of at least 500 km.\n\n", client=model)
    assert len(model.requests) == 1
    args, kwargs = model.requests[0]
    assert kwargs == {} and len(args) == 1
    (system, user), = args
    assert system == {"role": "system", "content": certification._SYSTEM}
    assert list(user) == ["role", "content"] and user["role"] == "user"
    assert user["content"] == (
        "REGULATION DOCUMENT:\nR1: range of at least 500 km.\n\n"
        "RELEASE FACTS (the only facts that exist for this check):\n" + FACTS_TEXT +
        "\n\nAnswer with the JSON object only."
    )


def test_the_facts_keep_values_json_has_no_plain_form_for():
    model = ScriptedModel('{"findings": []}')
    release = {"attributes": {"drag": float("nan"), "top": float("inf"), "low": float("-inf"), "ok": True}}
    check_release(release, "R", client=model)
    text = model.requests[0][0][0][1]["content"]
    assert '"drag": NaN,\n    "low": -Infinity,\n    "ok": true,\n    "top": Infinity\n' in text


def test_the_system_prompt():
    lines = certification._SYSTEM.split("\n")
    assert len(certification._SYSTEM) == 1342 and len(lines) == 26 and lines[-1] == ""
    assert lines[0].startswith("You are checking an engineering release") and lines[24] == "]}"
    assert lines[9:12] == [
        '- "met"       - the release facts state something that satisfies the requirement.',
        '- "not_met"   - the release facts state something that contradicts the requirement.',
        '- "uncertain" - the release facts do NOT say, or the requirement cannot be judged from them.',
    ]
    assert lines[20].startswith('  {"requirement": ') and lines[21].startswith('   "verdict": ')


def test_without_a_client_the_factory_supplies_one_at_the_check(monkeypatch):
    model = ScriptedModel('{"findings": [{"requirement": "R1", "verdict": "met"}]}')
    calls = []

    def get_client(*args, **kwargs):
        calls.append((args, kwargs))
        return model

    monkeypatch.setattr(quenvar_platform.llm, "get_client", get_client)
    report = check_release({}, "R1")
    assert calls == [((), {})] and len(model.requests) == 1
    assert report == {"release": "?", "findings": [finding("R1", "met")],
                      "counts": {"met": 1, "not_met": 0, "uncertain": 0}}


def test_the_module_loads_without_the_client_factory_and_fails_at_the_check(fresh_python):
    done = fresh_python(
        "import sys; sys.modules['quenvar_platform.llm'] = None\n"
        "from quenvar_platform.core.certification import check_release\n"
        "try:\n"
        "    check_release({}, 'R1')\n"
        "except ImportError:\n"
        "    print('refused at the check')\n")
    assert done.stdout == "refused at the check\n", done.stderr


def test_failures_of_the_factory_and_of_the_model_reach_the_caller_unchanged(monkeypatch):
    class Unavailable(RuntimeError):
        pass

    refused = Unavailable("Could not reach the model")
    with pytest.raises(Unavailable) as caught:
        check_release(RELEASE, "R1", client=ScriptedModel(refused))
    assert caught.value is refused

    def broken_factory():
        raise ImportError("no client here")

    monkeypatch.setattr(quenvar_platform.llm, "get_client", broken_factory)
    with pytest.raises(ImportError, match="no client here"):
        check_release(RELEASE, "R1")


@pytest.mark.parametrize("text", ["", "   ", "\n\t \n"])
@pytest.mark.parametrize("client", ["given", None])
def test_an_empty_regulation_is_refused_before_any_client(text, client, no_factory):
    model = ScriptedModel('{"findings": []}')
    with pytest.raises(CertificationError) as caught:
        check_release(RELEASE, text, client=model if client else None)
    assert str(caught.value) == EMPTY_REGULATION
    assert model.requests == []
    assert isinstance(caught.value, ValueError)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((None, "R"), {}),
        (([("metadata", {})], "R"), {}),
        ((RELEASE, None), {}),
        ((RELEASE, b"R"), {}),
        ((RELEASE, "R", ScriptedModel("{}")), {}),  # the client is passed by name only
        (({"metadata": ["v1"]}, "R"), {"client": ScriptedModel("{}")}),
    ],
)
def test_wrong_arguments_are_refused_before_anything_is_sent(args, kwargs, no_factory):
    with pytest.raises(TypeError):
        check_release(*args, **kwargs)
    for value in [*args, *kwargs.values()]:
        if isinstance(value, ScriptedModel):
            assert value.requests == []


@pytest.mark.parametrize(
    ("response", "message"),
    [
        (SimpleNamespace(content=""), NOT_JSON + "Expecting value: line 1 column 1 (char 0)"),
        (SimpleNamespace(content=None), NOT_JSON + "Expecting value: line 1 column 1 (char 0)"),
        (SimpleNamespace(tool_calls=[]), NOT_JSON + "Expecting value: line 1 column 1 (char 0)"),
    ],
)
def test_a_reply_without_text_has_no_findings_to_read(response, message):
    client = SimpleNamespace(chat=lambda messages: response)
    with pytest.raises(CertificationError) as caught:
        check_release(RELEASE, "R1", client=client)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("metadata", "label"),
    [({"version": "v2"}, "v2"), ({"version": ""}, "?"), ({"version": None}, "?"), ({}, "?"), (None, "?"),
     ({"version": 3}, "3")],
)
def test_the_report_names_the_release_by_its_version(metadata, label):
    report = check_release({"metadata": metadata}, "R", client=ScriptedModel('{"findings": []}'))
    assert report == {"release": label, "findings": [], "counts": {"met": 0, "not_met": 0, "uncertain": 0}}


def test_counts_follow_the_vocabulary_and_add_up_to_the_findings():
    answer = {"findings": [
        {"requirement": "a", "verdict": "met"}, {"requirement": "b", "verdict": "uncertain"},
        {"requirement": "c", "verdict": "pass"}, {"requirement": "d", "verdict": "not_met"},
        {"requirement": "e", "verdict": "Met"},
    ]}
    report = check_release(RELEASE, "R", client=ScriptedModel(json.dumps(answer)))
    assert list(report) == ["release", "findings", "counts"]
    assert list(report["counts"]) == list(VERDICTS) == ["met", "not_met", "uncertain"]
    assert report["counts"] == {"met": 2, "not_met": 1, "uncertain": 2}
    assert sum(report["counts"].values()) == len(report["findings"])


# ---- reading the answer -----------------------------------------------------

OBJECT = '{"findings": [{"requirement": "R1", "verdict": "met", "evidence": "range_km = 512.5", "confidence": "high"}]}'
R1 = [finding("R1", "met", "range_km = 512.5", "high")]


@pytest.mark.parametrize(
    "answer",
    [
        OBJECT,
        f"  \n{OBJECT}\n ",
        f"```json\n{OBJECT}\n```",
        f"```\n{OBJECT}\n```",
        f"```json{OBJECT}```",
        f"Here is my assessment.\n```json\n{OBJECT}\n```\nLet me know if you need more.",
        f'```json\n{OBJECT}\n```\nand also\n```json\n{{"findings": []}}\n```',
    ],
)
def test_the_answer_bare_or_in_its_first_fenced_block(answer):
    assert _parse(answer) == R1


@pytest.mark.parametrize(
    ("answer", "message"),
    [
        ("", NOT_JSON + "Expecting value: line 1 column 1 (char 0)"),
        (f"```JSON\n{OBJECT}\n```", NOT_JSON + "Expecting value: line 1 column 1 (char 0)"),
        (f"```python\n{OBJECT}\n```", NOT_JSON + "Expecting value: line 1 column 1 (char 0)"),
        (f"```json\n{OBJECT}", NOT_JSON + "Expecting value: line 1 column 1 (char 0)"),
        (f"The findings are: {OBJECT}", NOT_JSON + "Expecting value: line 1 column 1 (char 0)"),
        (f"{OBJECT}\nThat is all.", NOT_JSON + "Extra data: line 2 column 1 (char 110)"),
        ("[]", NO_FINDINGS),
        ("[" + OBJECT + "]", NO_FINDINGS),
        ('"findings"', NO_FINDINGS),
        ("42", NO_FINDINGS),
        ("NaN", NO_FINDINGS),
        ("null", NO_FINDINGS),
        ("{}", NO_FINDINGS),
        ('{"findings": null}', NO_FINDINGS),
        ('{"findings": {"requirement": "R1", "verdict": "met"}}', NO_FINDINGS),
        ('{"findings": "none"}', NO_FINDINGS),
    ],
)
def test_an_answer_without_a_findings_list_is_an_error(answer, message):
    with pytest.raises(CertificationError) as caught:
        _parse(answer)
    assert str(caught.value) == message


def test_the_parsers_error_is_the_cause():
    with pytest.raises(CertificationError) as caught:
        _parse("{'findings': []}")
    assert isinstance(caught.value.__cause__, json.JSONDecodeError)
    assert str(caught.value) == NOT_JSON + str(caught.value.__cause__)


def test_an_answer_nested_too_deep_for_the_parser_is_not_json():
    with pytest.raises(CertificationError) as caught:
        _parse("[" * 200_000 + "]" * 200_000)
    assert str(caught.value).startswith(NOT_JSON)
    assert isinstance(caught.value.__cause__, RecursionError)


@pytest.mark.parametrize(
    ("entries", "findings"),
    [
        ([], []),
        (["R1 is met", 3, None, [], {"requirement": "R1", "verdict": "met"}], [finding("R1", "met")]),
        ([{"requirement": "R1", "verdict": " MET "}], [finding("R1", "met")]),
        ([{"requirement": "R1", "verdict": "NOT_MET\n", "evidence": "e", "confidence": "medium"}],
         [finding("R1", "not_met", "e", "medium")]),
        ([{"requirement": "R1", "verdict": "met", "confidence": "HIGH"}], [finding("R1", "met", "", "HIGH")]),
        ([{"requirement": "R1", "verdict": "met", "confidence": "very high"}],
         [finding("R1", "met", "", "very high")]),
        ([{"verdict": "uncertain", "evidence": "no brake figure"}], [finding("", "uncertain", "no brake figure")]),
        ([{"requirement": " R1 ", "verdict": "met", "evidence": " kept "}], [finding(" R1 ", "met", " kept ")]),
        ([{"requirement": "R1", "verdict": "met", "evidence": None, "confidence": ""}], [finding("R1", "met")]),
        ([{"requirement": 0, "verdict": "met", "evidence": [], "confidence": False}], [finding("", "met")]),
        ([{"requirement": 7, "verdict": "met", "evidence": 512.5, "confidence": 1}],
         [finding("7", "met", "512.5", "1")]),
        ([{"requirement": "R1", "verdict": "met", "page": 4}], [finding("R1", "met")]),
        ([{"requirement": "R1", "verdict": "\u2003met\u2003"}], [finding("R1", "met")]),  # Unicode white space
    ],
)
def test_findings_are_read_and_normalised(entries, findings):
    assert _parse(json.dumps({"findings": entries, "summary": "ignored"})) == findings


@pytest.mark.parametrize(
    ("verdict", "evidence"),
    [
        ("not met", "the model answered 'not met', which is not a verdict"),
        (" Pass ", "the model answered 'pass', which is not a verdict"),
        ("compliant", "the model answered 'compliant', which is not a verdict"),
        (None, "the model answered '', which is not a verdict"),
        ("", "the model answered '', which is not a verdict"),
        (True, "the model answered 'true', which is not a verdict"),
        ("it's met", "the model answered \"it's met\", which is not a verdict"),
        ("'met\"", "the model answered '\\'met\"', which is not a verdict"),
        ("met\tor\\not", "the model answered 'met\\tor\\\\not', which is not a verdict"),
        ("\x07met", "the model answered '\\x07met', which is not a verdict"),
    ],
)
def test_a_verdict_outside_the_vocabulary_becomes_uncertain_with_what_the_model_said(verdict, evidence):
    entry = {"requirement": "R1", "verdict": verdict, "evidence": "their own", "confidence": "high"}
    assert _parse(json.dumps({"findings": [entry]})) == [finding("R1", "uncertain", evidence, "low")]


# A verdict's text form may be a str subclass whose own strip() and lower()
# hand back anything. Run in a fresh interpreter: reading what is not text
# as text crashed it, or read past the object.
_HOSTILE_VERDICT = """
import json, sys
from quenvar_platform.core import certification

class Shown:
    def __init__(self, name, value):
        self.name, self.value = name, value
    def __repr__(self):
        return self.name
    def lower(self):
        return self.value

def text(value, strip=None, lower=None):
    # A str subclass with its own strip() and lower(), when given.
    methods = {}
    if strip is not None:
        methods["strip"] = lambda self: strip
    if lower is not None:
        methods["lower"] = lambda self: lower
    return type("Text", (str,), methods)(value)

class Verdict:
    def __init__(self, shown):
        self.shown = shown
    def __str__(self):
        return self.shown

CASES = {
    "strip gives no text": lambda: text(" MET ", strip=Shown("Shown(1e300)", 1e300)),
    "lower gives a float": lambda: text(" MET ", strip=text("MET", lower=1e300)),
    "lower gives an int": lambda: text(" MET ", strip=text("MET", lower=5)),
    "lower gives bytes": lambda: text(" MET ", strip=text("MET", lower=b"met")),
    "lower gives a list": lambda: text(" MET ", strip=text("MET", lower=["met"])),
    "own methods giving text": lambda: text(" MET ", strip=text("MET", lower=text("met"))),
    "plain str subclass": lambda: text(" Not_Met "),
}
verdict = Verdict(CASES[sys.argv[1]]())
json.loads = lambda answer: {"findings": [{"requirement": "R1", "verdict": verdict, "confidence": "high"}]}
print(json.dumps(certification._parse("{}")))
"""


@pytest.mark.parametrize(
    ("case", "verdict", "evidence"),
    [
        ("strip gives no text", "uncertain", "the model answered Shown(1e300), which is not a verdict"),
        ("lower gives a float", "uncertain", "the model answered 1e+300, which is not a verdict"),
        ("lower gives an int", "uncertain", "the model answered 5, which is not a verdict"),
        ("lower gives bytes", "uncertain", "the model answered b'met', which is not a verdict"),
        ("lower gives a list", "uncertain", "the model answered ['met'], which is not a verdict"),
        ("own methods giving text", "met", ""),
        ("plain str subclass", "not_met", ""),
    ],
)
def test_a_verdict_whose_text_methods_give_no_text_is_no_verdict(fresh_python, case, verdict, evidence):
    done = fresh_python(_HOSTILE_VERDICT.replace("sys.argv[1]", repr(case)))
    assert done.returncode == 0, done.stderr[-2000:]
    confidence = "high" if verdict != "uncertain" else "low"
    assert json.loads(done.stdout) == [finding("R1", verdict, evidence, confidence)]


def test_nan_and_other_values_read_as_python_reads_them():
    answer = '{"findings": [{"requirement": NaN, "verdict": "met", "evidence": {"a": 1}, "confidence": Infinity}]}'
    assert _parse(answer) == [finding("nan", "met", "{'a': 1}", "inf")]


def test_no_absent_value_is_ever_a_finding_field():
    report = check_release(RELEASE, "R", client=ScriptedModel('{"findings": [{}]}'))
    assert report["findings"] == [finding("", "uncertain", "the model answered '', which is not a verdict")]
    assert all(type(value) is str for value in report["findings"][0].values())


def _read_by_the_pattern(content):
    """What the answer reads as by the fence pattern itself: findings, or the error's text."""
    text = content.strip()
    block = re.search(r"```(?:json)?\s*(.*?)```", text, re.DOTALL)
    if block:
        text = block.group(1).strip()
    try:
        document = json.loads(text)
    except ValueError as error:
        return NOT_JSON + str(error)
    if not isinstance(document, dict) or not isinstance(document.get("findings"), list):
        return NO_FINDINGS
    return [entry["verdict"] for entry in document["findings"]]


def test_the_first_fenced_block_is_found_as_the_pattern_finds_it():
    pieces = ["```", "`", "json", "JSON", "js", " ", "\n", "\u2003", "x", '{"findings": []}',
              '{"findings": [{"verdict": "met"}]}', '{"findings": [{"verdict": "not_met"}]}']
    generator = random.Random(20260105)
    for _ in range(5000):
        answer = "".join(generator.choice(pieces) for _ in range(generator.randint(0, 9)))
        try:
            outcome = [entry["verdict"] for entry in _parse(answer)]
        except CertificationError as error:
            outcome = str(error)
        assert outcome == _read_by_the_pattern(answer), answer
