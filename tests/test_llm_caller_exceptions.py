"""A call of a language-model client made while its caller handles an error of
its own: the call's failure is masked, chain and all, and nothing that the
caller had before the call changes.

The password of the address here is "test", a word that the caller's own
errors hold too: a masking that follows the call's chain of contexts back
into the caller's error would show there as "***"."""

import logging
import sys
import threading

import httpx
import pytest

from fakes.http_server import Answer
from fakes.llm_server import ScriptedModel

from quenvar_platform.llm.config import LLMConfig
from quenvar_platform.llm.hearthchat import LLMUnavailableError, OllamaClient
from quenvar_platform.llm.wirechat import OpenAIClient

PASSWORD = "test"
HI = [{"role": "user", "content": "hi"}]


# ---- the caller's errors, and what a caller can read of them -----------------

def key_error():
    return KeyError("test_case_17")


def missing_file():
    return FileNotFoundError(2, "No such file or directory", "/srv/test-data/run.json")


def annotated():
    error = ValueError("test failed", b"test bytes", ["test", ("test",)])
    error.detail = "the test fixture"
    error.add_note("seen in test 17")
    return error


def chained():
    try:
        raise KeyError("inner test")
    except KeyError as inner:
        try:
            raise RuntimeError("outer test") from inner
        except RuntimeError as outer:
            return outer


def grouped():
    return ExceptionGroup("test group", [KeyError("test_a"), missing_file(), annotated()])


def undecodable():
    return UnicodeDecodeError("utf-8", b"test\xff", 4, 5, "test byte")


class SealedGroup(ExceptionGroup):
    """A group of the caller's whose members are not to be had by name."""

    @property
    def exceptions(self):
        raise AttributeError("the members of a test group are private")


def sealed_group():
    return SealedGroup("test group", [KeyError("test_a")])


CALLER_ERRORS = [key_error, missing_file, annotated, chained, grouped, undecodable, sealed_group]


def links(error):
    """`error` and every error reachable from it, each once."""
    seen, waiting = [], [error]
    while waiting:
        error = waiting.pop()
        if error is None or any(error is known for known in seen):
            continue
        seen.append(error)
        waiting += [error.__cause__, error.__context__, *getattr(error, "exceptions", ())]
    return seen


FIELDS = ("strerror", "filename", "filename2", "reason", "object", "message")


def state(error):
    """Everything a caller can read of `error` and its chain: each field's
    object (for identity) and its value (for content)."""
    snapshot = []
    for link in links(error):
        fields = {"args": link.args, "dict": vars(link), "cause": link.__cause__,
                  "context": link.__context__, "suppress": link.__suppress_context__,
                  "traceback": link.__traceback__}
        fields.update({name: getattr(link, name) for name in FIELDS if hasattr(link, name)})
        shown = (str(link), repr(link), repr(link.args), repr(vars(link)))
        snapshot.append((link, fields, dict(vars(link)), shown))
    return snapshot


def assert_unchanged(before, after):
    assert [link for link, *_ in after] == [link for link, *_ in before]
    for (link, fields, attributes, shown), (_, fields_now, attributes_now, shown_now) in zip(before, after):
        assert shown_now == shown, link
        for name, value in fields.items():
            assert fields_now[name] is value, (link, name)
        assert attributes_now.keys() == attributes.keys(), link
        for name, value in attributes.items():
            assert attributes_now[name] is value, (link, name)


def own_links(error, callers):
    """The errors of `error`'s chain that the call made: not the caller's."""
    theirs = [link for caller in callers for link in links(caller)]
    return [link for link in links(error) if not any(link is known for known in theirs)]


def texts_of(link):
    """The texts of `link` that masking reaches (a reply object it keeps, as
    received, is not one of them)."""
    kept = [value for value in vars(link).values() if isinstance(value, (str, bytes, list, tuple))]
    return [str(link), repr(link), *map(repr, link.args), *map(repr, kept)] + [
        repr(getattr(link, name)) for name in FIELDS if hasattr(link, name)]


def assert_masked(error, callers):
    """No error that the call made shows the password, and the caller's
    errors are reached from it only as they were."""
    own = own_links(error, callers)
    assert own and own[0] is error
    shown = [(link, text) for link in own for text in texts_of(link) if PASSWORD in text]
    assert not shown


# ---- failing calls ----------------------------------------------------------

def failing_transport(self, request):
    """A transport failure with a chain of its own: an operating-system error
    that names the password, under a read error that names it too."""
    try:
        raise OSError(5, "test failed at the device", "/dev/test")
    except OSError as device:
        raise httpx.ReadError("read of the test answer failed") from device


@pytest.fixture
def server():
    with ScriptedModel(models=["m"]) as model:
        yield model


def client_for(client_class, server):
    base_url = server.url.replace("://", f"://alice:{PASSWORD}@")
    if client_class is OllamaClient:
        return OllamaClient(LLMConfig(model="m", base_url=base_url))
    return OpenAIClient(LLMConfig(model="m", base_url=base_url, api_key=None))


CALLS = {
    "ollama-chat": (OllamaClient, lambda c: c.chat(HI)),
    "ollama-generate": (OllamaClient, lambda c: c.generate("hi")),
    "ollama-list": (OllamaClient, lambda c: c.list_models()),
    "openai-chat": (OpenAIClient, lambda c: c.chat(HI)),
    "openai-list": (OpenAIClient, lambda c: c.list_models()),
    "openai-health": (OpenAIClient, lambda c: c.health_check()),
}


def call_while_handling(make_error, call):
    """`call()` inside the handler of a fresh error of the caller's; the
    caller's error, its state when the call began, and the call's error."""
    try:
        raise make_error()
    except BaseException as handled:
        before = state(handled)
        with pytest.raises(Exception) as caught:
            call()
        return handled, before, caught.value


@pytest.mark.parametrize("make_error", CALLER_ERRORS)
@pytest.mark.parametrize("client_class, call", CALLS.values(), ids=CALLS)
def test_a_failed_call_leaves_the_error_its_caller_handles_as_it_was(monkeypatch, server, make_error, client_class,
                                                                    call):
    monkeypatch.setattr(httpx.HTTPTransport, "handle_request", failing_transport)
    client = client_for(client_class, server)
    handled, before, error = call_while_handling(make_error, lambda: call(client))
    assert_unchanged(before, state(handled))
    assert_masked(error, [handled])
    # The call's own chain is there whole, masked: down to the device error.
    device = [link for link in links(error) if type(link) is OSError]
    assert [(d.strerror, d.filename) for d in device] == [("*** failed at the device", "/dev/***")]


# The server's own words, as each client's failures carry them.
SERVER_FAILURES = {
    "openai-status-line": (OpenAIClient, {"/v1/chat/completions": Answer(500, "test body", reason="Test failed test")},
                           lambda c: c.chat(HI)),
    "openai-not-json": (OpenAIClient, {"/v1/chat/completions": (200, "the test answer")}, lambda c: c.chat(HI)),
    "openai-no-choices": (OpenAIClient, {"/v1/chat/completions": (200, {"test": "test"})}, lambda c: c.chat(HI)),
    "openai-not-served": (OpenAIClient, {"/v1/models": (200, {"data": [{"id": "test"}]})}, lambda c: c.health_check()),
    "ollama-error-answer": (OllamaClient, {"/api/chat": (500, {"error": "test failed"})}, lambda c: c.chat(HI)),
    "ollama-listing": (OllamaClient, {"/api/tags": (500, {"error": "test failed"})}, lambda c: c.list_models()),
    "ollama-cannot-list": (OllamaClient, {"/api/tags": [(200, {"models": []}), (500, {"error": "test failed"})]},
                           lambda c: c.health_check()),
    "ollama-not-served": (OllamaClient, {"/api/tags": (200, {"models": [{"model": "test"}]})},
                          lambda c: c.health_check()),
}


@pytest.mark.parametrize("client_class, routes, call", SERVER_FAILURES.values(), ids=SERVER_FAILURES)
def test_a_failure_in_the_servers_words_is_masked_and_the_callers_error_kept(server, client_class, routes, call):
    server.routes.update(routes)
    client = client_for(client_class, server)
    handled, before, error = call_while_handling(key_error, lambda: call(client))
    assert_unchanged(before, state(handled))
    assert_masked(error, [handled])


def test_handlers_nested_in_the_caller_keep_every_error_they_handle(monkeypatch, server):
    monkeypatch.setattr(httpx.HTTPTransport, "handle_request", failing_transport)
    client = client_for(OpenAIClient, server)
    try:
        raise key_error()
    except KeyError as handled:
        outer, outer_before = handled, state(handled)
        try:
            raise missing_file()
        except FileNotFoundError as handled_within:
            inner, inner_before = handled_within, state(handled_within)
            with pytest.raises(LLMUnavailableError) as caught:
                client.chat(HI)
    assert_unchanged(outer_before, state(outer))
    assert_unchanged(inner_before, state(inner))
    assert_masked(caught.value, [inner])


def test_a_call_inside_an_except_star_handler_keeps_the_group_and_its_members(monkeypatch, server):
    monkeypatch.setattr(httpx.HTTPTransport, "handle_request", failing_transport)
    client = client_for(OllamaClient, server)
    group = grouped()
    kept = []
    try:
        raise group
    except* KeyError as matched:
        kept.append((matched, state(matched), state(group)))
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(HI)
    except* (OSError, ValueError):
        pass
    (matched, matched_before, group_before), = kept
    assert_unchanged(matched_before, state(matched))
    assert_unchanged(group_before, state(group))
    assert_masked(caught.value, [matched])


def test_a_retry_inside_the_handler_of_the_last_failure_keeps_both(monkeypatch, server):
    monkeypatch.setattr(httpx.HTTPTransport, "handle_request", failing_transport)
    client = client_for(OllamaClient, server)
    with pytest.raises(LLMUnavailableError) as first:
        client.chat(HI)
    try:
        raise first.value
    except LLMUnavailableError as error:
        handled, before = error, state(error)
        with pytest.raises(LLMUnavailableError) as second:
            client.chat(HI)
    assert_unchanged(before, state(handled))
    assert_masked(second.value, [handled])


def test_callers_on_several_threads_at_once_each_keep_their_own_error(monkeypatch, server):
    monkeypatch.setattr(httpx.HTTPTransport, "handle_request", failing_transport)
    clients = [client_for(OllamaClient, server), client_for(OpenAIClient, server)]
    rounds, threads_count = 5, 8
    start = threading.Barrier(threads_count)
    results, failures = [], []

    def caller(index):
        try:
            start.wait()
            for round_ in range(rounds):
                try:
                    raise KeyError(f"test_case_{index}_{round_}")
                except KeyError as handled:
                    before = state(handled)
                    try:
                        clients[(index + round_) % 2].chat(HI)
                    except LLMUnavailableError as error:
                        results.append((handled, before, error))
        except BaseException as error:  # reported below, not lost in the thread
            failures.append(error)

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    assert len(results) == rounds * threads_count
    for handled, before, error in results:
        assert_unchanged(before, state(handled))
        assert_masked(error, [handled])


# ---- log records ------------------------------------------------------------

def test_a_log_record_of_a_call_masks_only_the_errors_the_call_made(monkeypatch, caplog, server):
    caplog.set_level(logging.DEBUG, logger="httpx")
    caplog.set_level(logging.DEBUG, logger="httpcore")
    original = httpx.HTTPTransport.handle_request

    def logging_transport(self, request):
        # The caller's own error, as the record's error, and an error of the
        # call whose context is the caller's.
        logging.getLogger("httpx").debug("caller's error in the test", exc_info=sys.exc_info())
        try:
            raise RuntimeError("pool test failed")
        except RuntimeError:
            logging.getLogger("httpcore.connection").debug("test connection failed", exc_info=True)
        return original(self, request)

    monkeypatch.setattr(httpx.HTTPTransport, "handle_request", logging_transport)
    server.routes["/v1/chat/completions"] = (500, "test")
    client = client_for(OpenAIClient, server)
    handled, before, error = call_while_handling(key_error, lambda: client.chat(HI))
    assert_unchanged(before, state(handled))
    assert_masked(error, [handled])

    records = {record.name: record for record in caplog.records if record.exc_info}
    assert records["httpx"].exc_info[1] is handled
    assert records["httpx"].getMessage() == "caller's error in the ***"
    pool_error = records["httpcore.connection"].exc_info[1]
    assert str(pool_error) == "pool *** failed" and pool_error.__context__ is handled
    assert records["httpcore.connection"].getMessage() == "*** connection failed"
