"""Reading a long model answer into findings and rendering the report.

Ours: ``certification._parse`` and ``render_certification``. The alternative
does the same in plain Python (the same regular expression, JSON parser and
string methods) and must give the same findings and text.
"""

import json
import re

from quenvar_platform.core import certification

_VERDICTS = ("met", "not_met", "uncertain")
_SAMPLES = [
    {"requirement": "§{i} Drag coefficient at most 0.25", "verdict": "met",
     "evidence": "quenvar:current:cd = 0.247", "confidence": "high"},
    {"requirement": "§{i} Mass in running order at most 2000 kg", "verdict": " NOT_MET ",
     "evidence": "quenvar:product:mass = 2010", "confidence": "medium"},
    {"requirement": "§{i} Braking distance from 100 km/h", "verdict": "uncertain", "evidence": "no braking fact"},
    {"requirement": "§{i} Battery capacity declared", "verdict": "compliant", "evidence": "battery_kwh = 82"},
    "a stray line",
]


def _answer(count):
    entries = [
        {key: value.format(i=i) if key == "requirement" else value for key, value in sample.items()}
        if isinstance(sample, dict) else sample
        for i, sample in ((i, _SAMPLES[i % len(_SAMPLES)]) for i in range(count))
    ]
    return "Here are the findings.\n```json\n" + json.dumps({"findings": entries}, indent=1) + "\n```\n"


_FENCE = re.compile(r"```(?:json)?\s*(.*?)```", re.DOTALL)
_MARKS = {"met": "  ok  ", "not_met": " FAIL ", "uncertain": "  ??  "}


def ours(answer):
    findings = certification._parse(answer)
    counts = {v: sum(1 for f in findings if f["verdict"] == v) for v in _VERDICTS}
    return certification.render_certification({"release": "v1", "findings": findings, "counts": counts})


def _python_parse(content):
    text = content.strip()
    block = _FENCE.search(text)
    if block:
        text = block.group(1).strip()
    document = json.loads(text)
    findings = []
    for element in document["findings"]:
        if not isinstance(element, dict):
            continue
        word = str(element.get("verdict") or "").strip().lower()
        requirement = str(element.get("requirement") or "")
        if word in _VERDICTS:
            findings.append({"requirement": requirement, "verdict": word,
                             "evidence": str(element.get("evidence") or ""),
                             "confidence": str(element.get("confidence") or "low")})
        else:
            findings.append({"requirement": requirement, "verdict": "uncertain",
                             "evidence": f"the model answered {word!r}, which is not a verdict", "confidence": "low"})
    return findings


def _python_render(report):
    counts = report.get("counts") or {}
    findings = report.get("findings") or []
    lines = [f"assessment — release {report.get('release', '?')}",
             f"  {len(findings)} finding(s): " + ", ".join(f"{counts.get(v, 0)} {v}" for v in _VERDICTS), ""]
    for finding in findings:
        lines.append(f"  [{_MARKS.get(finding['verdict'], '  ??  ')}] {finding['requirement']}")
        if finding.get("evidence"):
            lines.append(f"          {finding['evidence']}")
    if not findings:
        lines.append("  the model returned no findings - nothing was checked")
    uncertain = counts.get("uncertain", 0)
    if uncertain:
        lines += ["", f"  {uncertain} requirement(s) could NOT be judged from this release."
                      " An assessment does not turn those into compliance."]
    return "\n".join(lines)


def python_reference(answer):
    findings = _python_parse(answer)
    counts = {v: sum(1 for f in findings if f["verdict"] == v) for v in _VERDICTS}
    return _python_render({"release": "v1", "findings": findings, "counts": counts})


def _setup(size):
    answer = _answer(size)
    return {"ours": lambda: ours(answer),
            "alternatives": [{"label": "the same reading and text in plain Python",
                              "run": lambda: python_reference(answer), "goal": 1}]}


BENCHMARKS = [
    {"name": "certification answer and report", "sizes": (100, 500, 2_000), "unit": "findings", "setup": _setup},
]
