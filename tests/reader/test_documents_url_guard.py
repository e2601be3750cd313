"""The URL guard: a download may only reach hosts whose every address is public."""

from __future__ import annotations

import ipaddress
import socket

import pytest
from hypothesis import given, settings, strategies as st

import vorlex.reader as reader_mod
from vorlex.reader import _is_safe_url


@pytest.mark.parametrize(
    "url",
    [
        "http://127.0.0.1/doc.pdf",
        "http://127.8.9.10/",
        "http://10.1.2.3/",
        "http://172.16.0.1/",
        "http://172.31.255.254/",
        "http://192.168.1.1:8080/x",
        "http://169.254.169.254/latest/meta-data",
        "http://0.0.0.0/",
        "http://100.64.0.1/",
        "http://192.0.2.10/",
        "http://198.18.0.1/",
        "http://240.0.0.1/",
        "http://255.255.255.255/",
        "http://224.0.0.1/",
        "http://user:secret@127.0.0.1:8443/doc.pdf",
        "http://[::1]/",
        "http://[::]/",
        "http://[fe80::1]/",
        "http://[fc00::1]/",
        "http://[fd12:3456::1]/",
        "http://[fec0::1]/",
        "http://[ff02::1]/",
        "http://[::ffff:127.0.0.1]/",
        "http://[::ffff:10.0.0.1]/",
        "http://[2002:7f00:1::1]/",  # 6to4 wrapping 127.0.0.1
        "http://[2001:db8::1]/",
        "http://localhost/",
        "http://",
        "http:///doc.pdf",
        "http://:80/doc.pdf",
        "http://[::1/",  # unparsable IPv6 literal
    ],
)
def test_internal_reserved_and_missing_hosts_are_refused(url):
    assert _is_safe_url(url) is False


@pytest.mark.parametrize(
    "url", ["http://8.8.8.8/doc.pdf", "HTTPS://1.1.1.1:443/x", "http://[2606:4700:4700::1111]/"]
)
def test_public_literals_pass(url):
    assert _is_safe_url(url) is True


class FakeResolver:
    """Stands in for the socket module's name resolution."""

    gaierror = socket.gaierror

    def __init__(self, table):
        self.table = table
        self.asked = []

    def getaddrinfo(self, host, port, *args, **kwargs):
        self.asked.append(host)
        if host not in self.table:
            raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
        out = []
        for addr in self.table[host]:
            family = socket.AF_INET6 if ":" in addr else socket.AF_INET
            sockaddr = (addr, 0, 0, 0) if family == socket.AF_INET6 else (addr, 0)
            out.append((family, socket.SOCK_STREAM, 6, "", sockaddr))
        return out


def test_names_are_judged_by_every_address(monkeypatch):
    resolver = FakeResolver(
        {
            "docs.example.com": ["93.184.216.34", "2606:2800:220:1::248"],
            "mixed.example.com": ["93.184.216.34", "10.0.0.7"],
            "v6internal.example.com": ["93.184.216.34", "fd00::7"],
            "scoped.example.com": ["fe80::1%eth0"],
            "empty.example.com": [],
        }
    )
    monkeypatch.setattr(reader_mod, "socket", resolver)
    assert _is_safe_url("https://DOCS.example.com/a.pdf") is True
    assert resolver.asked[-1] == "docs.example.com"  # host lower-cased, no port
    assert _is_safe_url("https://mixed.example.com/a.pdf") is False
    assert _is_safe_url("https://v6internal.example.com/a.pdf") is False
    assert _is_safe_url("https://scoped.example.com/a.pdf") is False
    assert _is_safe_url("https://empty.example.com/a.pdf") is False
    assert _is_safe_url("https://unknown.example.com/a.pdf") is False


def test_url_must_be_text():
    with pytest.raises(TypeError, match="url"):
        _is_safe_url(b"http://8.8.8.8/")


def oracle(addr: str) -> bool:
    ip = ipaddress.ip_address(addr)
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip.is_global and not (ip.is_multicast or ip.is_private or ip.is_reserved)


SPECIAL = [
    "0.0.0.0/8",
    "10.0.0.0/8",
    "100.64.0.0/10",
    "127.0.0.0/8",
    "169.254.0.0/16",
    "172.16.0.0/12",
    "192.0.0.0/24",
    "192.0.2.0/24",
    "192.168.0.0/16",
    "198.18.0.0/15",
    "198.51.100.0/24",
    "203.0.113.0/24",
    "224.0.0.0/4",
    "240.0.0.0/4",
]


def in_network(net: str):
    network = ipaddress.ip_network(net)
    return st.integers(0, network.num_addresses - 1).map(lambda i: int(network[0]) + i)


@settings(max_examples=400, deadline=None)
@given(st.one_of(st.integers(min_value=0, max_value=2**32 - 1), *[in_network(net) for net in SPECIAL]))
def test_ipv4_literals_agree_with_the_address_registry(value):
    addr = str(ipaddress.IPv4Address(value))
    assert _is_safe_url(f"http://{addr}/x") is oracle(addr)
