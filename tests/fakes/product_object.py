"""A recording stand-in for the product object the agent tools act on.

It offers exactly the members the tools may use (``name``, ``set_solver``,
``simulate``, ``evaluate_gates``, ``range_competitiveness``) with their
signatures and argument checks, records every call as it was made,
``(member, args, kwargs)`` in ``calls``, and answers what the test scripted:

- ``simulate_results``: answers of ``simulate``, one per call, in order; an
  exception instance in the list is raised instead;
- ``refused_backends``: backends ``set_solver`` refuses with a ValueError;
- ``gate_report``: the answer of ``evaluate_gates``, or an exception instance
  to raise;
- ``range_report``: the answer of ``range_competitiveness``, or an exception
  instance to raise.

``name=None`` makes an object without a ``name`` attribute.
"""

import functools


def _recorded(member):
    @functools.wraps(member)
    def record(self, *args, **kwargs):
        self.calls.append((member.__name__, args, kwargs))
        return member(self, *args, **kwargs)

    return record


def _require_text(value, argument):
    if not isinstance(value, str):
        raise TypeError(f"{argument} must be str, not {type(value).__name__}")


class RecordingProduct:
    def __init__(self, name="aurora", simulate_results=(), gate_report=None, range_report=None,
                 refused_backends=()):
        self._name = name
        self.calls = []
        self.simulate_results = list(simulate_results)
        self.gate_report = {"gates": []} if gate_report is None else gate_report
        self.range_report = range_report
        self.refused_backends = set(refused_backends)

    @property
    def name(self):
        if self._name is None:
            raise AttributeError("name")
        return self._name

    def calls_to(self, member):
        return [(args, kwargs) for name, args, kwargs in self.calls if name == member]

    @_recorded
    def set_solver(self, domain, backend="auto"):
        _require_text(domain, "domain")
        _require_text(backend, "backend")
        if backend in self.refused_backends:
            raise ValueError(f"Unknown backend {backend!r} for domain {domain!r}. Options: ['auto']")
        return {"status": "selected", "domain": domain, "backend": backend, "product": self._name}

    @_recorded
    def simulate(self, domain, **options):
        _require_text(domain, "domain")
        answer = self.simulate_results.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    @_recorded
    def evaluate_gates(self, results=None):
        if results is not None and not isinstance(results, dict):
            raise TypeError(f"results must be dict or None, not {type(results).__name__}")
        if isinstance(self.gate_report, BaseException):
            raise self.gate_report
        return self.gate_report

    @_recorded
    def range_competitiveness(self, cd):
        if not isinstance(cd, (int, float)):
            raise TypeError(f"cd must be a number, not {type(cd).__name__}")
        if isinstance(self.range_report, BaseException):
            raise self.range_report
        return self.range_report
