"""How the language-model clients' requests get where they go: connecting to
every kind of address, following redirects, and the proxies that the
environment names. Where the clients do what httpx does on its own (they
connect, follow redirects and choose proxies through code of their own, to
hold their deadline), they are run beside a plain httpx client on the same
inputs and must do the same."""

import gc
import ipaddress
import socket
import ssl
import time
import warnings
from pathlib import Path

import httpx
import ollama
import pytest

from fakes.http_server import TEST_CA, Answer, LoopbackServer, free_port, ipv6_loopback_available
from fakes.llm_server import ScriptedModel
from fakes.socks_server import SocksProxy

from quenvar_platform.llm import wirechat
from quenvar_platform.llm.config import LLMConfig
from quenvar_platform.llm.hearthchat import LLMUnavailableError, OllamaClient
from quenvar_platform.llm.wirechat import OpenAIClient

CLIENTS = [OllamaClient, OpenAIClient]
HI = [{"role": "user", "content": "hi"}]
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


def client(client_class, base_url, timeout=None):
    made = client_class(LLMConfig(model="m", base_url=base_url, api_key=None))
    if timeout is not None and client_class is OllamaClient:
        made._client._client.timeout = timeout
    return made


def own_link_local_address():
    """(address, interface name, interface index) of a link-local IPv6 address
    that this machine can serve on, or None."""
    try:
        lines = Path("/proc/net/if_inet6").read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        digits, index, _, scope, flags, name = line.split()
        if scope != "20" or int(flags, 16) & 0x40:  # not link-local, or still tentative
            continue
        address = str(ipaddress.IPv6Address(bytes.fromhex(digits)))
        try:
            with socket.create_server((address, 0, 0, int(index, 16)), family=socket.AF_INET6):
                return address, name, int(index, 16)
        except OSError:
            continue
    return None


LINK_LOCAL = own_link_local_address()
needs_link_local = pytest.mark.skipif(
    LINK_LOCAL is None, reason="this machine has no link-local IPv6 address to serve on (none in /proc/net/if_inet6)")
needs_ipv6 = pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
needs_socks5h = pytest.mark.skipif(tuple(map(int, httpx.__version__.split(".")[:2])) < (0, 28),
                                   reason="httpx before 0.28 has no socks5h proxies")


# ---- connecting ----------------------------------------------------------------
# (server's address, the address's host in the URL); "{ll}" is this machine's
# link-local address, "{zone}" its interface and "{index}" that interface's number.
ADDRESSES = [
    pytest.param("127.0.0.1", "127.0.0.1", id="ipv4"),
    pytest.param("::1", "[::1]", id="ipv6", marks=needs_ipv6),
    pytest.param("127.0.0.1", "localhost", id="localhost"),
    pytest.param("{ll}%{zone}", "[{ll}%{zone}]", id="link-local-by-interface", marks=needs_link_local),
    pytest.param("{ll}%{zone}", "[{ll}%{index}]", id="link-local-by-number", marks=needs_link_local),
    pytest.param("{ll}%{zone}", "[{ll}%25{zone}]", id="link-local-percent-encoded", marks=needs_link_local),
    pytest.param("127.0.0.1", "several.test", id="several-addresses"),
]


@pytest.mark.parametrize("server_host, url_host", ADDRESSES)
def test_every_address_that_httpx_reaches_the_clients_reach(no_proxies, names, server_host, url_host):
    ll, zone, index = LINK_LOCAL or ("", "", 0)
    with ScriptedModel(models=["m"], replies=["reached"], host=server_host.format(ll=ll, zone=zone)) as model:
        # A name with several addresses, of which only the last answers.
        names["several.test"] = [("127.0.0.1", free_port()), ("127.0.0.2", free_port()), ("127.0.0.1", model.port)]
        base_url = f"http://{url_host.format(ll=ll, zone=zone, index=index)}:{model.port}"
        try:
            reached_by_httpx = httpx.get(base_url + "/v1/models").json() == {
                "object": "list", "data": [{"id": "m", "object": "model"}]}
        except httpx.HTTPError:
            reached_by_httpx = False
        for client_class in CLIENTS:
            if reached_by_httpx:
                assert client(client_class, base_url).chat(HI).content == "reached"
            else:  # an address that httpx cannot read or reach either (RFC 6874's "%25" is not decoded)
                with pytest.raises(LLMUnavailableError):
                    client(client_class, base_url).chat(HI)
    assert reached_by_httpx == (url_host != "[{ll}%25{zone}]")


class RecordingSocket:
    """A socket that records the address it is asked to connect to, and is refused."""

    connected = []

    def __init__(self, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0, fileno=None):
        self.family = family

    def connect(self, address):
        self.connected.append(address)
        raise ConnectionRefusedError(111, "Connection refused")

    def settimeout(self, timeout):
        pass

    def setsockopt(self, *option):
        pass

    def bind(self, address):
        pass

    def close(self):
        pass


def test_the_connection_is_made_to_the_whole_socket_address_zone_included(no_proxies, names, monkeypatch):
    # A name whose address is link-local, reached through interface number 7.
    names["zoned.test"] = [("fe80::1", 8080, 0, 7)]
    monkeypatch.setattr(socket, "socket", RecordingSocket)
    monkeypatch.setattr(RecordingSocket, "connected", [])
    with pytest.raises(httpx.ConnectError):
        httpx.get("http://zoned.test:8080/")
    for client_class in CLIENTS:
        with pytest.raises(LLMUnavailableError, match="(?i)could not reach"):
            client(client_class, "http://zoned.test:8080").chat(HI)
    assert RecordingSocket.connected == [("fe80::1", 8080, 0, 7)] * 3


@pytest.mark.parametrize("order", ["unreachable-first", "refused-first"])
def test_when_no_address_of_a_name_answers_the_failure_is_the_one_httpx_reports(no_proxies, names, order):
    # Both fail at once: nothing routes to the broadcast address, and nothing listens on the port.
    addresses = [("255.255.255.255", 9), ("127.0.0.1", free_port())]
    names["nowhere.test"] = addresses if order == "unreachable-first" else addresses[::-1]
    with pytest.raises(httpx.ConnectError) as by_httpx:
        httpx.get("http://nowhere.test:9/v1/models")
    with pytest.raises(LLMUnavailableError) as by_client:
        client(OpenAIClient, "http://nowhere.test:9").list_models()
    assert type(by_client.value.__cause__) is httpx.ConnectError
    assert str(by_client.value.__cause__) == str(by_httpx.value)


# ---- redirects -------------------------------------------------------------------


@pytest.fixture
def trusted_test_ca(monkeypatch):
    """The test certificate's authority trusted, as SSL_CERT_FILE makes httpx trust it."""
    monkeypatch.setenv("SSL_CERT_FILE", TEST_CA)
    return ssl.create_default_context(cafile=TEST_CA)


@pytest.fixture
def servers(no_proxies, trusted_test_ca):
    """Two plain and two https model servers on 127.0.0.1, listing "m"."""
    with (ScriptedModel(models=["m"]) as plain, ScriptedModel(models=["m"]) as plain_too,
          ScriptedModel(models=["m"], tls=True) as tls, ScriptedModel(models=["m"], tls=True) as tls_too):
        yield {"plain": plain, "plain_too": plain_too, "tls": tls, "tls_too": tls_too}


def seen(servers):
    return [(name, request.method, request.path) for name, server in servers.items() for request in server.requests]


KINDS = [301, 302, 303, 307, 308]

# (server that redirects, Location): each stays on the host and keeps or raises the scheme.
FOLLOWED = [
    pytest.param("plain", "/api/tags", id="http-path"),
    pytest.param("plain", "http://127.0.0.1:{plain_too}/api/tags", id="http-other-port"),
    pytest.param("plain", "//127.0.0.1:{plain_too}/api/tags", id="http-no-scheme"),
    pytest.param("plain", "https://127.0.0.1:{tls}/api/tags", id="http-to-https"),
    pytest.param("tls", "/api/tags", id="https-path"),
    pytest.param("tls", "https://127.0.0.1:{tls_too}/api/tags", id="https-other-port"),
    pytest.param("tls", "//127.0.0.1:{tls_too}/api/tags", id="https-no-scheme"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("start, location", FOLLOWED)
def test_a_redirect_within_the_host_that_keeps_or_raises_the_scheme_is_followed_as_httpx_follows_it(
        servers, trusted_test_ca, kind, start, location):
    target = location.format(**{name: server.port for name, server in servers.items()})
    servers[start].routes["/old/api/tags"] = Answer(kind, "", {"Location": target})
    base_url = servers[start].url + "/old"
    by_httpx = httpx.get(base_url + "/api/tags", follow_redirects=True, verify=trusted_test_ca)
    assert by_httpx.status_code == 200
    followed_by_httpx = seen(servers)
    for server in servers.values():
        server.requests.clear()
    assert client(OllamaClient, base_url).list_models() == ["m"]
    assert seen(servers) == followed_by_httpx


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("location", ["http://127.0.0.1:{plain}/api/chat", "http:/api/chat", "http://localhost:{plain}/api/chat"],
                         ids=["absolute", "scheme-only", "other-name"])
def test_a_redirect_from_https_to_plain_http_is_not_followed(servers, kind, location):
    servers["tls"].routes["/old/api/chat"] = Answer(kind, "", {"Location": location.format(plain=servers["plain"].port)})
    with pytest.raises(LLMUnavailableError) as caught:
        client(OllamaClient, servers["tls"].url + "/old").chat(HI)
    assert str(caught.value) == f"Ollama error {kind}:  (status code: {kind})"
    assert seen(servers) == [("tls", "POST", "/old/api/chat")]


@pytest.mark.parametrize("location, reachable", [("http://127.0.0.1:{plain}/moved/api/tags", False),
                                                 ("/moved/api/tags", True)], ids=["back-to-http", "staying-on-https"])
def test_the_probe_follows_a_redirect_to_https_but_not_back_to_plain_http(servers, location, reachable):
    plain, tls = servers["plain"], servers["tls"]
    plain.routes["/api/tags"] = Answer(307, "", {"Location": f"https://127.0.0.1:{tls.port}/api/tags"})
    tls.routes["/api/tags"] = Answer(307, "", {"Location": location.format(plain=plain.port)})
    plain.routes["/moved/api/tags"] = tls.routes["/moved/api/tags"] = (200, {"models": []})
    assert OllamaClient._ping_ollama(f"127.0.0.1:{plain.port}") is reachable
    assert seen(servers) == [("plain", "GET", "/api/tags"), ("tls", "GET", "/api/tags"),
                             ("tls", "GET", "/moved/api/tags")][:2 + reachable]


# ---- proxies -----------------------------------------------------------------------


@pytest.fixture
def socks(no_proxies):
    """A SOCKS5 proxy of the test's own that resolves "model.socks.test" (and
    nothing else) to ``socks.model``, a scripted model on loopback."""
    with ScriptedModel(models=["m"], replies=["through the tunnel"]) as model:
        with SocksProxy(names={"model.socks.test": ("127.0.0.1", model.port)}) as proxy:
            proxy.model = model
            yield proxy


@pytest.mark.parametrize("variable", ["ALL_PROXY", "HTTP_PROXY", "all_proxy"])
@pytest.mark.parametrize("scheme", ["socks5", pytest.param("socks5h", marks=needs_socks5h)])
@pytest.mark.parametrize("credentials", [None, ("tunnel", "pass word")], ids=["no-auth", "password"])
def test_a_remote_endpoint_is_reached_through_a_socks_proxy_as_httpx_reaches_it(socks, monkeypatch, variable, scheme,
                                                                                credentials):
    socks.credentials = credentials
    proxy_url = socks.url(scheme)
    if credentials:
        proxy_url = proxy_url.replace("://", "://tunnel:pass%20word@")
    base_url = f"http://model.socks.test:{socks.model.port}"
    assert httpx.Client(proxy=proxy_url).get(base_url + "/v1/models").status_code == 200
    monkeypatch.setenv(variable, proxy_url)
    for client_class in CLIENTS:
        assert client(client_class, base_url).chat(HI).content == "through the tunnel"
    assert OllamaClient._ping_ollama(f"model.socks.test:{socks.model.port}") is True
    assert socks.connects == [("model.socks.test", socks.model.port)] * 4


@pytest.mark.parametrize("client_class, refusal", [
    (OllamaClient, "^Ollama request timed out at "),
    (OpenAIClient, "did not answer in time$"),
], ids=["ollama", "openai"])
@pytest.mark.parametrize("stall", ["trickling-model", "silent-proxy"])
def test_the_deadline_holds_behind_a_socks_proxy(socks, monkeypatch, client_class, refusal, stall):
    # Each byte of the answer comes well within the time-out; the whole answer would not.
    socks.model.routes["/api/chat"] = socks.model.routes["/v1/chat/completions"] = Answer(
        200, {"padding": "x" * 200}, trickle=0.05)
    with SocksProxy(silent=True) as silent:
        proxy = silent if stall == "silent-proxy" else socks
        monkeypatch.setenv("ALL_PROXY", proxy.url("socks5"))
        monkeypatch.setattr(wirechat, "_REQUEST_TIMEOUT_S", 0.5)
        made = client(client_class, f"http://model.socks.test:{socks.model.port}", timeout=0.5)
        started = time.monotonic()
        with pytest.raises(LLMUnavailableError, match=refusal) as caught:
            made.chat(HI)
        assert time.monotonic() - started < 2.5
    # httpcore leaves its connection to a proxy whose handshake failed open
    # (as a plain httpx client does), held by the error's frames until collected.
    del caught
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        gc.collect()


# Proxy values that must not stop a loopback endpoint: "{socks}" and "{http}"
# are live proxies of the test's own, which must see nothing.
ANY_PROXY = ["{socks}", "{socksh}", "{http}", "https://127.0.0.1:9", "ftp://127.0.0.1:21", "socks4://127.0.0.1:1080",
             "://nope", "http://[bad", "http://127.0.0.1:abc", "http://"]


@pytest.mark.parametrize("variable", ["ALL_PROXY", "HTTP_PROXY", "http_proxy"])
@pytest.mark.parametrize("value", ANY_PROXY)
def test_a_loopback_endpoint_is_reached_directly_under_any_proxy_setting(socks, monkeypatch, sleeps, variable, value):
    with LoopbackServer() as http_proxy:
        monkeypatch.setenv(variable, value.format(socks=socks.url("socks5"), socksh=socks.url("socks5h"),
                                                  http=http_proxy.url))
        for client_class in CLIENTS:
            made = client(client_class, socks.model.url)
            assert made.chat(HI).content == "through the tunnel"
            made.health_check()
    assert socks.connects == [] and http_proxy.requests == []


@pytest.fixture
def sleeps(monkeypatch):
    monkeypatch.setattr(time, "sleep", lambda seconds: None)


def unusable(variable, reason):
    return (f"the proxy that {variable} names cannot be used: {reason}\n"
            f"   Set {variable} to the proxy's address, as http://host:port or socks5h://host:port, or unset it.")


NO_ADDRESS = "it is no address of the form scheme://host:port"
UNUSABLE = [
    ("ftp://proxy.example:21", "its scheme 'ftp' is none of http, https, socks5 and socks5h"),
    ("socks4://proxy.example:1080", "its scheme 'socks4' is none of http, https, socks5 and socks5h"),
    ("://nope", NO_ADDRESS),
    ("http://[bad", NO_ADDRESS),
    ("http://proxy.example:port", NO_ADDRESS),
    ("http://proxy.example:99999", NO_ADDRESS),
    ("http://", NO_ADDRESS),
    ("http://:3128", NO_ADDRESS),
    ("http://me:se/cret@proxy.example:3128", NO_ADDRESS),
]


@pytest.mark.parametrize("variable", ["ALL_PROXY", "HTTP_PROXY", "http_proxy"])
@pytest.mark.parametrize("value, reason", UNUSABLE)
def test_a_proxy_that_cannot_be_used_fails_the_first_call_that_needs_it_naming_its_variable(
        no_proxies, monkeypatch, sleeps, variable, value, reason):
    monkeypatch.setenv(variable, value)
    ollama_client, openai_client = client(OllamaClient, "http://models.example:9"), client(OpenAIClient,
                                                                                         "http://models.example:9")
    with pytest.raises(LLMUnavailableError) as caught:
        ollama_client.chat(HI)
    assert str(caught.value) == unusable(variable, reason)
    with pytest.raises(LLMUnavailableError) as caught:
        ollama_client.health_check()
    assert str(caught.value) == unusable(variable, reason)
    with pytest.raises(LLMUnavailableError) as caught:
        openai_client.chat(HI)
    assert str(caught.value) == "LLM request failed at models.example:9: " + unusable(variable, reason)
    assert "se/cret" not in str(caught.value)


# A variable's name is bytes to the system, not always UTF-8: the interpreter
# holds such a name with surrogate escapes. It is no proxy's name, and it is
# read past when the variable of a proxy that cannot be used is looked for.
@pytest.mark.parametrize("variable", ["ALL_PROXY", "all_proxy"])
def test_a_variable_name_that_is_not_utf8_does_not_stop_naming_an_unusable_proxy(
        no_proxies, monkeypatch, sleeps, fresh_python, variable):
    beside = {"X\udcff_Y": "1", "\udcffALL_PROXY": "http://127.0.0.1:3128"}
    for name, value in beside.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv(variable, "ftp://proxy.example:21")
    reason = "its scheme 'ftp' is none of http, https, socks5 and socks5h"
    with pytest.raises(LLMUnavailableError) as caught:
        client(OllamaClient, "http://models.example:9").chat(HI)
    assert str(caught.value) == unusable(variable, reason)
    with pytest.raises(LLMUnavailableError) as caught:
        client(OpenAIClient, "http://models.example:9").chat(HI)
    assert str(caught.value) == "LLM request failed at models.example:9: " + unusable(variable, reason)

    loaded = fresh_python("from quenvar_platform.llm import hearthchat, wirechat\nprint('loaded')\n")
    assert loaded.stdout == "loaded\n", loaded.stderr


@pytest.mark.parametrize("environment", [
    {"HTTPS_PROXY": "ftp://proxy.example:21"},
    {"ALL_PROXY": "ftp://proxy.example:21", "NO_PROXY": "models.test"},
    {"ALL_PROXY": "ftp://proxy.example:21", "HTTP_PROXY": "http://{http}"},
], ids=["only-for-https", "exempted-host", "another-proxy-for-http"])
def test_a_request_that_does_not_need_the_unusable_proxy_goes_ahead(no_proxies, names, monkeypatch, environment):
    with ScriptedModel(models=["m"], replies=["answered"]) as model, LoopbackServer() as http_proxy:
        http_proxy.routes[f"http://models.test:{model.port}/v1/chat/completions"] = (
            200, {"choices": [{"message": {"content": "answered"}}]})
        http_proxy.routes[f"http://models.test:{model.port}/api/chat"] = (
            200, {"model": "m", "message": {"role": "assistant", "content": "answered"}, "done": True})
        names["models.test"] = [("127.0.0.1", model.port)]
        for variable, value in environment.items():
            monkeypatch.setenv(variable, value.format(http=f"127.0.0.1:{http_proxy.port}"))
        for client_class in CLIENTS:
            assert client(client_class, f"http://models.test:{model.port}").chat(HI).content == "answered"


# Which way a request to http://models.test goes under each environment:
# through the HTTP proxy, through the SOCKS proxy (which then connects to the
# model), directly, or nowhere (an https proxy whose certificate is not
# trusted). models.test resolves to the model server, here and at the SOCKS
# proxy.
PROXY, SOCKS, DIRECT, NOWHERE = {"http-proxy"}, {"socks", "direct"}, {"direct"}, set()
ROUTES = [
    ({"ALL_PROXY": "{http}"}, PROXY),
    ({"HTTP_PROXY": "{http}"}, PROXY),
    ({"HTTPS_PROXY": "{http}"}, DIRECT),
    ({"ALL_PROXY": "{socks}"}, SOCKS),
    pytest.param({"HTTP_PROXY": "{socksh}"}, SOCKS, marks=needs_socks5h),
    ({"ALL_PROXY": "{http_bare}"}, PROXY),
    ({"ALL_PROXY": "{http_upper}"}, PROXY),
    ({"ALL_PROXY": "{http_credentials}"}, PROXY),
    ({"all_proxy": "{socks}", "ALL_PROXY": "{http}"}, SOCKS),
    ({"HTTP_PROXY": "{socks}", "ALL_PROXY": "{http}"}, SOCKS),
    ({"ALL_PROXY": "{http}", "NO_PROXY": "models.test"}, DIRECT),
    ({"ALL_PROXY": "{http}", "NO_PROXY": ".test"}, DIRECT),
    ({"ALL_PROXY": "{http}", "NO_PROXY": "test"}, DIRECT),
    ({"ALL_PROXY": "{http}", "NO_PROXY": "other.test, models.test"}, DIRECT),
    ({"ALL_PROXY": "{http}", "NO_PROXY": "*"}, DIRECT),
    ({"ALL_PROXY": "{http}", "NO_PROXY": "127.0.0.1"}, PROXY),
    ({"ALL_PROXY": "{http}", "NO_PROXY": "http://models.test"}, DIRECT),
    ({"ALL_PROXY": "{http}", "NO_PROXY": "https://models.test"}, PROXY),
    ({"ALL_PROXY": "{http}", "NO_PROXY": "models.test:{port}"}, DIRECT),
    ({"ALL_PROXY": "{http}", "no_proxy": "MODELS.TEST"}, DIRECT),
    ({"ALL_PROXY": "{tls}"}, NOWHERE),
]


@pytest.mark.parametrize("environment, way", ROUTES,
                         ids=[",".join(f"{k}={v}" for k, v in (row.values[0] if hasattr(row, "values") else row[0]).items())
                              for row in ROUTES])
def test_each_request_goes_the_way_that_httpx_sends_it_under_the_same_environment(socks, names, monkeypatch,
                                                                                 environment, way):
    model = socks.model
    names["models.test"] = [("127.0.0.1", model.port)]
    socks.names["models.test"] = ("127.0.0.1", model.port)
    base_url = f"http://models.test:{model.port}"
    with LoopbackServer() as http_proxy, LoopbackServer(tls=True) as tls_proxy:
        proxies = {"http": http_proxy.url, "http_bare": f"127.0.0.1:{http_proxy.port}",
                   "http_upper": http_proxy.url.replace("http://", "HTTP://"),
                   "http_credentials": http_proxy.url.replace("://", "://me:pw@"),
                   "socks": socks.url("socks5"), "socksh": socks.url("socks5h"), "tls": tls_proxy.url,
                   "port": model.port}
        for variable, value in environment.items():
            monkeypatch.setenv(variable, value.format(**proxies))

        def ways():
            taken = ([("http-proxy", r.path) for r in http_proxy.requests] + [("socks", c) for c in socks.connects]
                     + [("direct", r.path) for r in model.requests] + [("tls-proxy", r.path) for r in tls_proxy.requests])
            for log in (http_proxy.requests, socks.connects, model.requests, tls_proxy.requests):
                log.clear()
            return {way for way, _ in taken}

        for client_class, path in [(OpenAIClient, "/v1/models"), (OllamaClient, "/api/tags")]:
            try:
                httpx.get(base_url + path)
                outcome_for_httpx = "answered"
            except httpx.TransportError as e:
                outcome_for_httpx = type(e)
            way_of_httpx = ways()
            try:
                client(client_class, base_url).list_models()
                outcome = "answered"
            except Exception as e:
                outcome = outcome_of(e)
            assert ways() == way_of_httpx == way
            assert outcome == outcome_for_httpx


def outcome_of(error):
    """What a client's failure says of the request: answered (with an error
    status), or the transport's failure (the ``ollama`` package turns
    httpx's ConnectError into a ConnectionError of its own)."""
    if isinstance(error, LLMUnavailableError):
        error = error.__cause__
    if isinstance(error, (httpx.HTTPStatusError, ollama.ResponseError)):
        return "answered"
    if type(error) is ConnectionError:
        return httpx.ConnectError
    return type(error)


IMPORTABLE = ["socks5://127.0.0.1:1080", "socks5h://127.0.0.1:1080", "http://127.0.0.1:3128", "https://127.0.0.1:3128",
              "127.0.0.1:3128", "ftp://127.0.0.1:21", "socks4://127.0.0.1:1080", "://nope", "http://[bad",
              "http://127.0.0.1:abc", "http://"]


@pytest.mark.parametrize("variable, value", [
    *[pytest.param("ALL_PROXY", value, id=f"ALL_PROXY={value}") for value in IMPORTABLE],
    pytest.param("HTTPS_PROXY", "ftp://127.0.0.1:21", id="HTTPS_PROXY=ftp"),
    pytest.param("http_proxy", "http://127.0.0.1:abc", id="http_proxy=bad-port"),
])
def test_the_clients_load_under_any_proxy_setting(no_proxies, fresh_python, variable, value):
    code = ("from quenvar_platform.llm import hearthchat, wirechat\n"
            "import ollama\n"
            "from quenvar_platform.llm.config import LLMConfig\n"
            "for made in (hearthchat.OllamaClient, wirechat.OpenAIClient):\n"
            "    made(LLMConfig(model='m', base_url='http://127.0.0.1:9'))\n"
            "    made(LLMConfig(model='m', base_url='http://models.example:9'))\n"
            "assert ollama.Client.__module__ == 'ollama._client' and type(ollama._client) is ollama.Client\n"
            "print('loaded')\n")
    done = fresh_python(code, env={variable: value})
    assert done.stdout == "loaded\n", done.stderr
