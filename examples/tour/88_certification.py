"""Before product data goes to a language model, the egress policy decides
whether it may leave the machine; then a release is checked against a short
regulation by a model (here a scripted one on loopback) and the report shown."""

import json
import os

TITLE = "Certification: egress consent, a release against a regulation"


def _scripted_answer(facts):
    """What the scripted model answers, written from the facts it is sent: a
    fenced block with prose around it, one verdict in capitals and one outside
    the vocabulary, as real models do."""
    values = facts["composed_values"]

    def judged(name, limit):
        value = values.get(name)
        if value is None:
            return "uncertain", f"the release records no {name}"
        return ("MET" if value <= limit else "not_met"), f"composed_values {name} = {value}"

    findings = []
    for requirement, name, limit in (
        ("The drag coefficient (Cd) shall not exceed 0.25.", "quenvar:current:cd", 0.25),
        ("The vehicle mass in running order shall not exceed 2000 kg.", "quenvar:product:mass", 2000),
    ):
        verdict, evidence = judged(name, limit)
        findings.append({"requirement": requirement, "verdict": verdict, "evidence": evidence, "confidence": "high"})
    findings.append({"requirement": "The usable battery capacity shall be declared in kWh.", "verdict": "compliant",
                     "evidence": f"quenvar:product:battery_capacity_kwh = {values.get('quenvar:product:battery_capacity_kwh')}"})
    findings.append({"requirement": "The braking distance from 100 km/h shall not exceed 36 m.",
                     "verdict": "uncertain", "evidence": "the release records no braking distance",
                     "confidence": "high"})
    return ("Here is my assessment of the release.\n```json\n" + json.dumps({"findings": findings}, indent=1)
            + "\n```\nLet me know if you need more detail.")


def _ask_egress(ctx, base_url):
    from quenvar_platform.llm.egress import confirm_egress

    # Never a question in the tour: a remote endpoint is decided as a script would be.
    ok, message = confirm_egress(base_url, "assess", interactive=False)
    ctx.console.print(f"    {base_url} -> {'allowed' if ok else 'refused'}", markup=False, soft_wrap=True)
    for line in message.splitlines():
        ctx.console.print(f"      {line}", style="yellow", markup=False, soft_wrap=True)
    return ok


def _the_release(ctx):
    from quenvar_platform.core.releases import freeze_release, list_releases, read_release

    releases = list_releases(ctx.product)
    version = releases[-1]["version"] if releases else freeze_release(ctx.product, "1.0")["version"]
    return read_release(ctx.product, version)


def run(ctx):
    from quenvar_platform.core.certification import check_release, release_facts, render_certification
    from quenvar_platform.llm.config import LLMConfig
    from quenvar_platform.llm.wirechat import OpenAIClient

    ctx.console.print("  may the assess feature send a release and a regulation to the model at ...")
    saved = os.environ.pop("QUENVAR_LLM_EGRESS", None)
    try:
        _ask_egress(ctx, "http://localhost:11434")
        _ask_egress(ctx, "https://llm.example.com/v1")
        os.environ["QUENVAR_LLM_EGRESS"] = "allow"
        ctx.console.print("  ... and with QUENVAR_LLM_EGRESS=allow:")
        _ask_egress(ctx, "https://llm.example.com/v1")
    finally:
        os.environ.pop("QUENVAR_LLM_EGRESS", None)
        if saved is not None:
            os.environ["QUENVAR_LLM_EGRESS"] = saved

    release = _the_release(ctx)
    regulation = (ctx.examples / "regulations" / "ev-efficiency-sample.md").read_text(encoding="utf-8")
    facts = len(release["attributes"]) + sum(len(values) for values in release["layer_attributes"].values())
    ctx.console.print(f"\n  release {release['metadata']['version']} ({facts} recorded values) against the sample "
                      f"regulation ({len(regulation.splitlines())} lines), asked of a scripted model:", soft_wrap=True)
    answer = _scripted_answer(release_facts(release))
    with ctx.test_fake("llm_server").ScriptedModel(models=["qwen2.5:7b"], replies=[answer]) as model:
        base_url = f"{model.url}/v1"
        if not _ask_egress(ctx, base_url):  # loopback: allowed without a question
            return
        client = OpenAIClient(LLMConfig(model="qwen2.5:7b", base_url=base_url, api_key=None))
        report = check_release(release, regulation, client=client)
    ctx.console.print()
    ctx.console.print(render_certification(report), markup=False, highlight=False, soft_wrap=True)
