import pytest

from quenvar_platform.core.certification import render_certification

CAVEAT = " requirement(s) could NOT be judged from this release. An assessment does not turn those into compliance."
NOTHING = "  the model returned no findings - nothing was checked"


@pytest.mark.parametrize(
    ("report", "text"),
    [
        ({}, "assessment — release ?\n  0 finding(s): 0 met, 0 not_met, 0 uncertain\n\n" + NOTHING),
        ({"release": "v1", "findings": None, "counts": None},
         "assessment — release v1\n  0 finding(s): 0 met, 0 not_met, 0 uncertain\n\n" + NOTHING),
        ({"release": None, "findings": [], "counts": {}},
         "assessment — release None\n  0 finding(s): 0 met, 0 not_met, 0 uncertain\n\n" + NOTHING),
        ({"release": 3, "findings": [], "counts": {"met": 0, "not_met": 0, "uncertain": 0}},
         "assessment — release 3\n  0 finding(s): 0 met, 0 not_met, 0 uncertain\n\n" + NOTHING),
    ],
)
def test_a_report_without_findings(report, text):
    assert render_certification(report) == text


def test_a_full_report():
    report = {
        "release": "v1.2",
        "findings": [
            {"requirement": "Range of at least 500 km", "verdict": "met",
             "evidence": "quenvar:current:range_km = 512.5", "confidence": "high"},
            {"requirement": "Drag coefficient at most 0.25", "verdict": "not_met",
             "evidence": "quenvar:current:cd = 0.27", "confidence": "high"},
            {"requirement": "Braking distance from 100 km/h", "verdict": "uncertain", "evidence": "",
             "confidence": "low"},
        ],
        "counts": {"met": 1, "not_met": 1, "uncertain": 1},
    }
    assert render_certification(report) == (
        "assessment — release v1.2\n"
        "  3 finding(s): 1 met, 1 not_met, 1 uncertain\n"
        "\n"
        "  [  ok  ] Range of at least 500 km\n"
        "          quenvar:current:range_km = 512.5\n"
        "  [ FAIL ] Drag coefficient at most 0.25\n"
        "          quenvar:current:cd = 0.27\n"
        "  [  ??  ] Braking distance from 100 km/h\n"
        "\n"
        "  1" + CAVEAT
    )


@pytest.mark.parametrize(
    ("finding", "lines"),
    [
        ({"requirement": "R", "verdict": "met"}, ["  [  ok  ] R"]),
        ({"requirement": "R", "verdict": "met", "evidence": None}, ["  [  ok  ] R"]),
        ({"requirement": "  R  ", "verdict": "not_met", "evidence": " e "}, ["  [ FAIL ]   R  ", "           e "]),
        ({"requirement": "R", "verdict": "pass", "evidence": "e"}, ["  [  ??  ] R", "          e"]),
        ({"requirement": "", "verdict": "Met"}, ["  [  ??  ] "]),
        ({"requirement": 12, "verdict": ["met"], "evidence": 0.5}, ["  [  ??  ] 12", "          0.5"]),
    ],
)
def test_each_finding_is_a_marked_line_with_its_evidence_below(finding, lines):
    text = render_certification({"release": "v", "findings": [finding], "counts": {}})
    assert text.split("\n")[3:] == lines


FORGED = "\n  [  ok  ] The braking distance from 100 km/h shall not exceed 36 m."


@pytest.mark.parametrize(
    ("finding", "lines"),
    [
        # A line break the model wrote is followed by the evidence indent, so
        # it can never open a finding of its own or pass for the caveat.
        ({"requirement": "Drag at most 0.25" + FORGED, "verdict": "not_met", "evidence": "cd = 0.27"},
         ["  [ FAIL ] Drag at most 0.25", "            [  ok  ] The braking distance from 100 km/h shall not exceed "
          "36 m.", "          cd = 0.27"]),
        ({"requirement": "R", "verdict": "not_met", "evidence": "cd = 0.27" + FORGED + "\r\n\n  2" + CAVEAT},
         ["  [ FAIL ] R", "          cd = 0.27",
          "            [  ok  ] The braking distance from 100 km/h shall not exceed 36 m.", "          ",
          "            2" + CAVEAT]),
        # Other control characters are shown escaped; so are the separators
        # that viewers break lines on.
        ({"requirement": "R\r  [  ok  ] S\x1b[2K\t\x00\x85\x7f\u2028\u2029", "verdict": "not_met"},
         ["  [ FAIL ] R\\r  [  ok  ] S\\x1b[2K\\t\\x00\\x85\\x7f\\u2028\\u2029"]),
        # Text on one line is unchanged: a backslash or a lone surrogate stays as it is.
        ({"requirement": "a\\nb \udc80 \u00e9", "verdict": "met", "evidence": 7},
         ["  [  ok  ] a\\nb \udc80 \u00e9", "          7"]),
    ],
)
def test_model_text_stays_inside_its_finding(finding, lines):
    text = render_certification({"release": "v", "findings": [finding], "counts": {}})
    assert text.split("\n")[3:] == lines


class KeepsItself(str):
    """Text whose own replace() and translate() change nothing."""

    def replace(self, *args):
        return self

    def translate(self, table):
        return self


class ShownAs:
    """A value whose text form is a KeepsItself."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return KeepsItself(self.text)


def test_model_text_stays_inside_its_finding_whatever_its_own_methods_do():
    finding = {"requirement": ShownAs("R" + FORGED), "verdict": "met", "evidence": ShownAs("e\x1b[2K\r\nf")}
    text = render_certification({"release": "v", "findings": [finding], "counts": {}})
    assert text.split("\n")[3:] == [
        "  [  ok  ] R", "            [  ok  ] The braking distance from 100 km/h shall not exceed 36 m.",
        "          e\\x1b[2K", "          f"]


@pytest.mark.parametrize(
    ("counts", "ending"),
    [
        ({"uncertain": 2}, "\n\n  2" + CAVEAT),
        ({"uncertain": 0}, "\n  [  ok  ] R"),
        ({"met": 1}, "\n  [  ok  ] R"),
    ],
)
def test_the_caveat_follows_the_uncertain_count_not_the_findings(counts, ending):
    text = render_certification({"release": "v", "findings": [{"requirement": "R", "verdict": "met"}],
                                 "counts": counts})
    assert text.endswith(ending)
    assert not text.endswith("\n")


def test_the_count_line_counts_the_list_and_shows_the_given_counts():
    text = render_certification({"findings": [{"requirement": "R", "verdict": "met"}] * 2,
                                 "counts": {"uncertain": 5, "met": 7}})
    assert text.split("\n")[1] == "  2 finding(s): 7 met, 0 not_met, 5 uncertain"
    assert text.endswith("\n\n  5" + CAVEAT)


def test_a_caveat_even_without_findings():
    assert render_certification({"counts": {"uncertain": 1}}).endswith(NOTHING + "\n\n  1" + CAVEAT)


@pytest.mark.parametrize("finding", [{"verdict": "met"}, {"requirement": "R"}])
def test_a_finding_without_verdict_or_requirement_fails(finding):
    with pytest.raises(KeyError):
        render_certification({"findings": [finding]})


@pytest.mark.parametrize("report", [None, [], "report", [("findings", [])]])
def test_only_a_dictionary_is_rendered(report):
    with pytest.raises(TypeError):
        render_certification(report)
