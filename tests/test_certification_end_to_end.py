import datetime
import json
import shutil
from pathlib import Path

import pytest

from quenvar_platform.core.certification import _SYSTEM, check_release, render_certification
from quenvar_platform.core.releases import freeze_release, read_release
from quenvar_platform.llm.config import LLMConfig
from quenvar_platform.llm.egress import confirm_egress
from quenvar_platform.llm.wirechat import OpenAIClient

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
REGULATION = EXAMPLES / "regulations" / "ev-efficiency-sample.md"
FACTS_HEADING = "\n\nRELEASE FACTS (the only facts that exist for this check):\n"
CLOSING = "\n\nAnswer with the JSON object only."

# What the model answers, in a fence with a sentence around it, as models do.
ANSWER = """Here is my assessment of the release.
```json
{"findings": [
  {"requirement": "The drag coefficient (Cd) shall not exceed 0.25.", "verdict": "met",
   "evidence": "composed_values quenvar:current:cd = 0.247", "confidence": "high"},
  {"requirement": "The vehicle mass in running order shall not exceed 2000 kg.", "verdict": "Met",
   "evidence": "composed_values quenvar:product:mass = 1865.0"},
  {"requirement": "The usable battery capacity shall be declared in kWh.", "verdict": "compliant",
   "evidence": "quenvar:product:battery_kwh = 82.0", "confidence": "high"},
  {"requirement": "The braking distance from 100 km/h shall not exceed 36 m.", "verdict": "uncertain",
   "evidence": "the release records no braking distance", "confidence": "high"}
]}
```
I hope this helps."""

REPORT_TEXT = """assessment — release 1.0
  4 finding(s): 2 met, 0 not_met, 2 uncertain

  [  ok  ] The drag coefficient (Cd) shall not exceed 0.25.
          composed_values quenvar:current:cd = 0.247
  [  ok  ] The vehicle mass in running order shall not exceed 2000 kg.
          composed_values quenvar:product:mass = 1865.0
  [  ??  ] The usable battery capacity shall be declared in kWh.
          the model answered 'compliant', which is not a verdict
  [  ??  ] The braking distance from 100 km/h shall not exceed 36 m.
          the release records no braking distance

  2 requirement(s) could NOT be judged from this release. An assessment does not turn those into compliance."""


@pytest.fixture
def frozen_release(tmp_path, monkeypatch):
    """The sample product frozen as release 1.0 and read back."""
    monkeypatch.setenv("QUENVAR_ROOT", str(tmp_path))
    product = tmp_path / "products" / "aurora" / "aurora.usda"
    shutil.copytree(EXAMPLES / "products" / "aurora", product.parent)
    moment = datetime.datetime(2026, 12, 1, 9, 30, tzinfo=datetime.timezone.utc)
    assert freeze_release(product, "1.0", notes="first drivable prototype", timestamp=moment)["status"] == "frozen"
    return read_release(product, "1.0")


@pytest.mark.parametrize("through", ["the given client", "the client factory"])
def test_a_frozen_release_checked_against_a_regulation_through_the_openai_compatible_client(
        through, frozen_release, scripted_model, monkeypatch):
    scripted_model.models = ["qwen2.5:7b"]
    scripted_model.replies = [ANSWER]
    base_url = f"{scripted_model.url}/v1"
    assert confirm_egress(base_url, "assess") == (True, "")  # loopback: nothing leaves the machine

    regulation = REGULATION.read_text(encoding="utf-8")
    if through == "the given client":
        client = OpenAIClient(LLMConfig(model="qwen2.5:7b", base_url=base_url, api_key=None))
        report = check_release(frozen_release, regulation, client=client)
    else:
        monkeypatch.setenv("QUENVAR_LLM_BACKEND", "openai")
        monkeypatch.setenv("QUENVAR_LLM_URL", base_url)
        monkeypatch.setenv("QUENVAR_MODEL", "qwen2.5:7b")
        monkeypatch.delenv("QUENVAR_LLM_API_KEY", raising=False)
        report = check_release(frozen_release, regulation)

    chats = [request for request in scripted_model.requests if request.path == "/v1/chat/completions"]
    assert len(chats) == 1
    sent = chats[0].json()
    assert sent["model"] == "qwen2.5:7b" and "tools" not in sent
    system, user = sent["messages"]
    assert system == {"role": "system", "content": _SYSTEM}
    assert user["role"] == "user"
    assert user["content"].startswith("REGULATION DOCUMENT:\n" + regulation.strip() + FACTS_HEADING)
    assert user["content"].endswith(CLOSING)

    facts = json.loads(user["content"].split(FACTS_HEADING, 1)[1].removesuffix(CLOSING))
    assert list(facts) == sorted(facts)
    assert facts["version"] == "1.0" and facts["notes"] == "first drivable prototype"
    assert facts["timestamp"].startswith("2026-12-01T09:30:00")
    assert facts["layers_captured"] == frozen_release["metadata"]["layers"]
    assert facts["composed_values"]["quenvar:current:cd"] == 0.247
    assert facts["per_layer_values"]["design_intent"]["quenvar:product:mass"] == 1865.0
    assert frozen_release["metadata"]["path"] not in user["content"]

    assert report["counts"] == {"met": 2, "not_met": 0, "uncertain": 2}
    assert render_certification(report) == REPORT_TEXT
