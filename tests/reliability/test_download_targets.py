"""Downloads against internal targets: every notation of a loopback, private or reserved
address either URL parser accepts, names that resolve inside, rebinding, parser
confusion, redirect chains, slow and oversized bodies. None may be reached; each ends
with the reader's own DocumentError."""

from __future__ import annotations

import socket

import pytest

import vorlex.reader as reader_mod
from components.docgen import text_page_pdf
from servers.files import FileServer
from vorlex.exceptions import DocumentError
from vorlex.reader import Vorlex, _is_safe_url

UNSAFE = "URL aponta para endereco interno ou reservado."
PUBLIC = "93.184.216.34"

NAMES = {
    "localhost": ["127.0.0.1"],
    "internal.test": ["10.0.0.5"],
    "metadata.test": ["169.254.169.254"],
    "v6.test": ["fd00::1"],
    "mapped.test": ["::ffff:10.0.0.1"],
    "loop6.test": ["::1"],
    "mixed.test": [PUBLIC, "192.168.1.10"],
    "sixtofour.test": ["2002:c0a8:0101::1"],
    "docs.test": [PUBLIC],
}


@pytest.fixture
def world(monkeypatch, loopback_only):
    """Scripted names, numeric literals resolved without any query, and connections to
    anything but loopback refused (and listed)."""
    real_getaddrinfo = socket.getaddrinfo
    rebinding = {"rebind.test": [[PUBLIC], ["127.0.0.1"]]}

    def getaddrinfo(host, port, family=0, type=0, proto=0, flags=0):
        if isinstance(host, bytes):
            host = host.decode()
        answers = None
        if host in rebinding:
            seq = rebinding[host]
            answers = seq.pop(0) if len(seq) > 1 else seq[0]
        elif host in NAMES:
            answers = NAMES[host]
        if answers is None:
            return real_getaddrinfo(host, port, family, type, proto, flags | socket.AI_NUMERICHOST)
        out = []
        for a in answers:
            fam = socket.AF_INET6 if ":" in a else socket.AF_INET
            sa = (a, port or 0, 0, 0) if fam == socket.AF_INET6 else (a, port or 0)
            out.append((fam, socket.SOCK_STREAM, 6, "", sa))
        return out

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    server = FileServer().start()
    server.serve("/x.pdf", text_page_pdf(["interno"]))
    server.refused = loopback_only
    yield server
    server.stop()


HOSTS = [
    # IPv4 loopback in the notations the parsers and resolvers accept
    "127.0.0.1",
    "127.1",
    "127.0.1",
    "0x7f.0.0.1",
    "0x7f.1",
    "0177.0.0.1",
    "0177.1",
    "2130706433",
    "0x7f000001",
    "017700000001",
    "127.0.0.1.",
    "127.255.255.254",
    "0",
    "0.0.0.0",
    "0x0",
    # private, shared, link-local, benchmark, multicast, broadcast, reserved
    "10.0.0.1",
    "10.255.255.255",
    "012.0.0.1",
    "172.16.0.1",
    "172.31.255.254",
    "192.168.0.1",
    "192.168.1.1",
    "169.254.169.254",
    "100.64.0.1",
    "198.18.0.1",
    "224.0.0.1",
    "239.255.255.250",
    "255.255.255.255",
    "240.0.0.1",
    "192.0.0.1",
    "192.0.2.1",
    "198.51.100.1",
    "203.0.113.1",
    # IPv6 literals
    "[::1]",
    "[0:0:0:0:0:0:0:1]",
    "[::]",
    "[::ffff:127.0.0.1]",
    "[::ffff:7f00:1]",
    "[::ffff:10.0.0.1]",
    "[::ffff:169.254.169.254]",
    "[fc00::1]",
    "[fd12:3456::1]",
    "[fe80::1]",
    "[fec0::1]",
    "[ff02::1]",
    "[2001:db8::1]",
    "[100::1]",
    "[2002:7f00:1::]",
    "[2002:c0a8:101::1]",
    "[::127.0.0.1]",
    "[0::1]",
    # names that resolve inside
    "localhost",
    "LOCALHOST",
    "internal.test",
    "metadata.test",
    "v6.test",
    "mapped.test",
    "loop6.test",
    "mixed.test",
    "sixtofour.test",
]

CONFUSED = [
    "http://127.0.0.1:{port}\\@docs.test/x.pdf",
    "http://docs.test\\@127.0.0.1:{port}/x.pdf",
    "  HTTP://127.0.0.1:{port}\\@docs.test/x.pdf  ",
    "http://127.0.0.1:{port}\t@docs.test/x.pdf",
    "http://docs.test\n.127.0.0.1:{port}/x.pdf",
    "http://127.0.0.1:{port} @docs.test/x.pdf",
    "http://127.0.0.1:{port}\u3000@docs.test/x.pdf",
    "http://127.0.0.1:{port}\x00@docs.test/x.pdf",
    "http://[::1]:{port}\\@docs.test/x.pdf",
    "http://user:pass@127.0.0.1:{port}/x.pdf",
    "http:///127.0.0.1:{port}/x.pdf",
    "http://:{port}/x.pdf",
]


def refused_as_unsafe(url, server):
    reader = Vorlex(openai_api_key="sk-test")
    with pytest.raises(DocumentError) as info:
        reader._resolve_document(url)
    assert str(info.value) == UNSAFE, url
    assert server.paths == [], url
    assert server.refused == [], url


def test_internal_targets_are_refused_before_any_connection(world):
    assert len(HOSTS) + len(CONFUSED) >= 60
    for host in HOSTS:
        assert _is_safe_url(f"http://{host}/x.pdf") is False, host
        refused_as_unsafe(f"http://{host}:{world.port}/x.pdf", world)
        refused_as_unsafe(f"https://{host}:{world.port}/x.pdf", world)


def test_urls_the_parsers_read_differently_are_refused(world):
    for template in CONFUSED:
        refused_as_unsafe(template.format(port=world.port), world)
    # The control: a public name with an ordinary authority is let through the guard.
    assert _is_safe_url("http://docs.test/x.pdf") is True
    assert _is_safe_url("  HTTP://DOCS.test:8080/x.pdf ".strip()) is True


def test_redirects_into_internal_targets_are_refused(world, monkeypatch):
    own = f"127.0.0.1:{world.port}"
    real = reader_mod._is_safe_url
    monkeypatch.setattr(
        reader_mod, "_is_safe_url", lambda url: url.startswith(f"http://{own}/hop") or real(url)
    )
    targets = [
        "http://10.0.0.1/x.pdf",
        f"http://[::1]:{world.port}/x.pdf",
        f"http://localhost:{world.port}/x.pdf",
        f"http://127.0.0.1:{world.port}\\@docs.test/x.pdf",
        f"http://0x7f.1:{world.port}/x.pdf",
        "http://metadata.test/latest",
    ]
    for i, target in enumerate(targets):
        world.redirect(f"/hop{i}", target)
        world.redirect(f"/hop{i}a", f"/hop{i}")  # a chain of two hops inside the allowance
        world.paths.clear()
        with pytest.raises(DocumentError) as info:
            Vorlex(openai_api_key="sk-test")._resolve_document(world.url(f"/hop{i}a"))
        assert str(info.value) == UNSAFE, target
        assert world.paths == [f"/hop{i}a", f"/hop{i}"]
    assert world.refused == []


def test_a_rebinding_name_never_reaches_its_second_answer(world):
    reader = Vorlex(openai_api_key="sk-test")
    with pytest.raises(DocumentError) as info:
        reader._resolve_document(f"http://rebind.test:{world.port}/x.pdf")
    assert str(info.value).startswith("Falha ao obter documento da URL: ")
    assert world.paths == [] and world.refused == [PUBLIC]


def test_a_callers_guard_lends_no_addresses_approved_for_another_url(world, monkeypatch):
    """A replacement guard that asked the built-in check about some other URL before
    approving this one: the download connects to this URL's own host, never to the
    addresses approved for the other."""
    real = reader_mod._is_safe_url
    own = f"127.0.0.1:{world.port}"
    monkeypatch.setattr(reader_mod, "_is_safe_url", lambda url: real("http://docs.test/x.pdf") and own in url)
    content = Vorlex(openai_api_key="sk-test")._resolve_document(world.url("/x.pdf"))[0]
    assert content == world.routes["/x.pdf"].body
    assert world.paths == ["/x.pdf"]
    assert world.refused == []  # PUBLIC, approved for docs.test, was never tried


@pytest.fixture
def local(monkeypatch):
    server = FileServer().start()
    own = f"127.0.0.1:{server.port}"
    monkeypatch.setattr(reader_mod, "_is_safe_url", lambda url: own in url)
    yield server
    server.stop()


def test_a_slow_body_ends_at_the_overall_deadline(local, monkeypatch):
    monkeypatch.setattr(reader_mod, "DOWNLOAD_TIMEOUT_SECONDS", 1)
    url = local.drip("/lento.pdf", b"%PDF-" + b"x" * 60, interval=0.1)  # 6 s in all
    with pytest.raises(DocumentError) as info:
        Vorlex(openai_api_key="sk-test")._resolve_document(url)
    assert str(info.value) == ("Falha ao obter documento da URL: the download took longer than 1 seconds")
    # Within the deadline the same dripping body arrives whole.
    pdf = text_page_pdf(["um"])
    monkeypatch.setattr(reader_mod, "DOWNLOAD_TIMEOUT_SECONDS", 60)
    local.serve("/inteiro.pdf", pdf)
    assert Vorlex(openai_api_key="sk-test")._resolve_document(local.url("/inteiro.pdf"))[0] == pdf


def test_slow_headers_end_at_the_overall_deadline(local, monkeypatch):
    import time

    monkeypatch.setattr(reader_mod, "DOWNLOAD_TIMEOUT_SECONDS", 1)
    # Each header byte comes well within any single wait, the whole far beyond the limit.
    url = local.drip("/cabecalho.pdf", b"%PDF-1.4", interval=0.05, headers=True)
    start = time.monotonic()
    with pytest.raises(DocumentError) as info:
        Vorlex(openai_api_key="sk-test")._resolve_document(url)
    assert time.monotonic() - start < 2.5
    assert str(info.value) == ("Falha ao obter documento da URL: the download took longer than 1 seconds")


def test_oversized_bodies_are_abandoned(local):
    reader = Vorlex(openai_api_key="sk-test", max_file_size_mb=1)
    for declare in (True, False):
        url = local.stream(f"/grande-{declare}.pdf", 8 * 1048576, declare_length=declare)
        with pytest.raises(DocumentError, match="Documento excede o limite de 1MB"):
            reader._resolve_document(url)
        local.wait_stream_end()
        assert local.streamed[f"/grande-{declare}.pdf"] < 8 * 1048576
