"""A fake command-line program that replays scripted answers.

Installed by the ``fake_commands`` fixture under any program name (docker,
lscpu, nvidia-smi, ...). It reads the rules for its own name from
``<bin>/<name>.rules.json``, logs each call to ``<bin>/<name>.calls.jsonl``
(and its process id to ``<bin>/<name>.pids``)
and answers with the first rule whose ``match`` tokens prefix its arguments
("*" matches any one token) and whose ``times`` budget is not used up.

A rule may give ``stdout``/``stderr`` (text) or ``stdout_b64``/``stderr_b64``,
``returncode``, ``sleep`` (seconds before answering), ``chunks`` (a list of
``[delay, text]`` or ``[delay, {"b64": ...}]`` written one by one to stdout),
``hang`` (never exit while the caller lives), and ``times``.
"""

import base64
import fcntl
import json
import os
import sys
import time


def _bytes(spec):
    if isinstance(spec, dict):
        return base64.b64decode(spec["b64"])
    return spec.encode("utf-8")


def _matches(pattern, argv):
    if len(argv) < len(pattern):
        return False
    return all(p == "*" or p == a for p, a in zip(pattern, argv))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    name = os.path.basename(sys.argv[0])
    argv = sys.argv[1:]
    rules_path = os.path.join(here, f"{name}.rules.json")
    state_path = os.path.join(here, f"{name}.state.json")
    docker_config = os.environ.get("DOCKER_CONFIG")
    record = {"argv": argv, "env": {k: os.environ.get(k) for k in ("DOCKER_CONFIG", "LC_ALL")}}
    if docker_config:
        try:
            with open(os.path.join(docker_config, "config.json"), encoding="utf-8") as handle:
                record["docker_config_json"] = handle.read()
        except OSError:
            record["docker_config_json"] = None

    with open(os.path.join(here, f"{name}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(os.path.join(here, f"{name}.calls.jsonl"), "a", encoding="utf-8") as log:
            log.write(json.dumps(record) + "\n")
        with open(os.path.join(here, f"{name}.pids"), "a", encoding="utf-8") as pids:
            pids.write(f"{os.getpid()}\n")
        try:
            with open(rules_path, encoding="utf-8") as handle:
                rules = json.load(handle)
        except OSError:
            rules = []
        try:
            with open(state_path, encoding="utf-8") as handle:
                used = json.load(handle)
        except OSError:
            used = {}
        chosen = None
        for index, rule in enumerate(rules):
            if not _matches(rule.get("match", []), argv):
                continue
            if "times" in rule and used.get(str(index), 0) >= rule["times"]:
                continue
            used[str(index)] = used.get(str(index), 0) + 1
            chosen = rule
            break
        with open(state_path, "w", encoding="utf-8") as handle:
            json.dump(used, handle)

    if chosen is None:
        sys.stderr.write(f"{name} (fake): no scripted answer for {' '.join(argv)}\n")
        return 1
    time.sleep(chosen.get("sleep", 0))
    out = sys.stdout.buffer
    if "stdout_b64" in chosen:
        out.write(base64.b64decode(chosen["stdout_b64"]))
    elif "stdout" in chosen:
        out.write(chosen["stdout"].encode("utf-8"))
    out.flush()
    for delay, chunk in chosen.get("chunks", []):
        time.sleep(delay)
        out.write(_bytes(chunk))
        out.flush()
    if "stderr_b64" in chosen:
        sys.stderr.buffer.write(base64.b64decode(chosen["stderr_b64"]))
    elif "stderr" in chosen:
        sys.stderr.write(chosen["stderr"])
    sys.stderr.flush()
    # A hanging fake lasts only as long as the process that started it: a test
    # whose caller goes away without ending its child leaves nothing running.
    parent = os.getppid()
    while chosen.get("hang") and os.getppid() == parent:
        time.sleep(0.05)
    if chosen.get("hang"):
        return 1
    return chosen.get("returncode", 0)


if __name__ == "__main__":
    sys.exit(main())
