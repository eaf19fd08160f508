#!/usr/bin/env python3
"""Writes the seed corpora in corpus/<target>/. Run it again after changing a seed here.

HTTP/2 seeds are frames written by hand (no client can make them offline): HPACK fields use the
literal-without-indexing forms, so that every byte of a header block is easy to read below.
"""

import json
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLES = HERE.parents[4] / "examples"

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


# HTTP/2 frames (RFC 9113) and HPACK (RFC 7541).
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = (
    0, 1, 2, 3, 4, 6, 7, 8, 9)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20

# Static table indices of the pseudo-header names.
AUTHORITY, METHOD, PATH, SCHEME = 1, 2, 4, 6


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_string(text):
    raw = text.encode()
    assert len(raw) < 127
    return bytes([len(raw)]) + raw


def field(name, value):
    """Literal without indexing: an indexed name for pseudo-headers, a new name otherwise."""
    if isinstance(name, int):
        return bytes([name]) + hpack_string(value)
    return b"\x00" + hpack_string(name) + hpack_string(value)


def block(*fields):
    return b"".join(field(n, v) for n, v in fields)


def settings(*pairs, flags=0):
    return frame(SETTINGS, flags, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


CLIENT_SETTINGS = settings((2, 0), (4, 65535))  # ENABLE_PUSH off, INITIAL_WINDOW_SIZE
GET_FORWARD = block((METHOD, "GET"), (SCHEME, "http"), (AUTHORITY, "example.com"),
                    (PATH, "/index.html"), ("user-agent", "seed"))


def http2_seeds():
    return {
        "get_forward": CLIENT_SETTINGS + frame(HEADERS, END_STREAM | END_HEADERS, 1, GET_FORWARD),
        "get_host_header": CLIENT_SETTINGS + frame(
            HEADERS, END_STREAM | END_HEADERS, 1,
            block((METHOD, "GET"), (SCHEME, "http"), (PATH, "/"), ("host", "10.0.0.1:8080"))),
        "get_https_scheme": CLIENT_SETTINGS + frame(
            HEADERS, END_STREAM | END_HEADERS, 1,
            block((METHOD, "GET"), (SCHEME, "https"), (AUTHORITY, "[::1]:443"), (PATH, "/"))),
        "connect_with_data": CLIENT_SETTINGS + frame(
            HEADERS, END_HEADERS, 1,
            block((METHOD, "CONNECT"), (AUTHORITY, "xn--bcher-kva.example:443"))) +
        frame(DATA, 0, 1, b"\x16\x03\x01hello"),
        "post_body": CLIENT_SETTINGS + frame(
            HEADERS, END_HEADERS, 1,
            block((METHOD, "POST"), (SCHEME, "http"), (AUTHORITY, "api.example.com:8080"),
                  (PATH, "/submit?x=1"), ("content-type", "text/plain"))) +
        frame(DATA, 0, 1, b"first ") + frame(DATA, END_STREAM, 1, b"second"),
        "continuation": CLIENT_SETTINGS + frame(HEADERS, END_STREAM, 1, GET_FORWARD[:10]) +
        frame(CONTINUATION, END_HEADERS, 1, GET_FORWARD[10:]),
        "padded_priority": CLIENT_SETTINGS + frame(
            HEADERS, END_STREAM | END_HEADERS | PADDED | PRIORITY_FLAG, 1,
            b"\x03" + struct.pack(">I", 0) + b"\x10" + GET_FORWARD + b"\x00" * 3),
        "two_streams": CLIENT_SETTINGS +
        frame(HEADERS, END_STREAM | END_HEADERS, 1, GET_FORWARD) +
        frame(HEADERS, END_HEADERS, 3,
              block((METHOD, "CONNECT"), (AUTHORITY, "127.0.0.1:22"))) +
        frame(RST_STREAM, 0, 3, struct.pack(">I", 0)),
        "control_frames": CLIENT_SETTINGS + settings(flags=ACK) +
        frame(PING, 0, 0, b"12345678") + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)) +
        frame(PRIORITY, 0, 1, struct.pack(">IB", 0, 15)) +
        frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0)),
    }


GET_ABSOLUTE = b"GET http://example.com/a?b=c HTTP/1.1\r\nHost: example.com\r\nUser-Agent: seed\r\n\r\n"
GET_ORIGIN = b"GET /index.html HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nConnection: keep-alive\r\n\r\n"
CONNECT = b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"
CONNECT_V6 = b"CONNECT [::ffff:127.0.0.1]:8443 HTTP/1.1\r\nHost: [::ffff:127.0.0.1]:8443\r\n\r\n"
CHUNKED = (b"POST http://api.example.com:8080/upload HTTP/1.1\r\nHost: api.example.com:8080\r\n"
           b"Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
           b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n")
HTTP10 = b"GET http://xn--bcher-kva.example/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n"
HTTPS_FORWARD = b"GET https://user@Example.COM:8443/x HTTP/1.1\r\nHost: example.com\r\n\r\n"
CONTENT_LENGTH = (b"PUT http://[2001:db8::1]:81/f HTTP/1.1\r\nHost: [2001:db8::1]:81\r\n"
                  b"Content-Length: 4\r\nProxy-Authorization: Basic dTpw\r\n\r\nbody")


def http1_heads():
    return {
        "get_absolute_form": GET_ABSOLUTE,
        "get_origin_form": GET_ORIGIN,
        "connect": CONNECT,
        "connect_ipv6": CONNECT_V6,
        "post_chunked_trailers": CHUNKED,
        "http10_no_host": HTTP10,
        "https_forward": HTTPS_FORWARD,
        "put_content_length": CONTENT_LENGTH,
    }


def http_connection_seeds():
    seeds = http1_heads()
    seeds["pipelined"] = GET_ORIGIN + GET_ABSOLUTE + CONNECT
    seeds["connect_early_bytes"] = CONNECT + b"\x16\x03\x01early"
    seeds["http2_preface"] = PREFACE + http2_seeds()["get_forward"]
    return seeds


def socks5_seeds():
    greeting = b"\x05\x01\x00"

    def connect(atyp, address, port, command=1):
        return b"\x05" + bytes([command, 0, atyp]) + address + struct.pack(">H", port)

    name = b"example.com"
    return {
        "ipv4": greeting + connect(1, bytes([127, 0, 0, 1]), 80),
        "domain": greeting + connect(3, bytes([len(name)]) + name, 443),
        "domain_idn": greeting + connect(3, b"\x15" + b"xn--bcher-kva.example", 443),
        "ipv6": greeting + connect(4, bytes(15) + b"\x01", 8080),
        "ipv4_mapped": greeting + connect(4, bytes(10) + b"\xff\xff\x0a\x00\x00\x01", 22),
        "methods_with_auth": b"\x05\x03\x02\x01\x00" + connect(1, bytes([10, 0, 0, 1]), 80),
        "no_acceptable_method": b"\x05\x01\x02",
        "bind_command": greeting + connect(1, bytes(4), 0, command=2),
        "udp_associate": greeting + connect(1, bytes(4), 0, command=3),
        "bad_address_type": greeting + b"\x05\x01\x00\x02\x00\x00",
    }


POLICY = {
    "version": 1,
    "default": "deny",
    "allow": ["*.example.com", "10.0.0.0/8", "::ffff:127.0.0.1", "xn--bcher-kva.example"],
    "deny": ["internal.example.com", "10.0.0.0/255.255.0.0"],
    "logging": {"logFormat": "jsonl", "decisionLogPath": "decisions.jsonl"},
}


def text(value):
    return value.encode()


def network_policy_seeds():
    return {
        "full": text(json.dumps(POLICY, indent=2)),
        "default_allow": text('{"default": "allow", "deny": ["https://Example.COM:8443/x"]}'),
        "minimal": text('{"version": 1}'),
        "duplicate_key": text('{"version": 1, "version": 1}'),
        "bad_pattern": text('{"allow": ["*.", "10.0.0.0/33", ""]}'),
        "null_logging": text('{"allow": ["fe80::/10"], "logging": null}'),
    }


def policy_file_seeds():
    seeds = {path.stem: path.read_bytes() for path in sorted(EXAMPLES.glob("*.json"))}
    seeds["insecure_none_with_policy"] = text(json.dumps(
        {"sandbox": {"type": "insecure_none"}, "networkPolicy": POLICY,
         "networkPolicyStrict": False}))
    seeds["readwrite_all_members"] = text(json.dumps({"sandbox": {
        "type": "workspace_readwrite", "cwd": "C:\\work\\project", "readBoundary": "system",
        "hardcodedReadPaths": ["C:\\tools"], "additionalReadwritePaths": ["D:\\cache"],
        "additionalReadonlyPaths": {"C:\\ro": ["a", "b"]}, "networkAccess": True,
        "disableTmpWrite": True, "blockGitWrites": False, "ignoreMapping": {"x": []}}}))
    seeds["network_policy_null"] = text(
        '{"sandbox": {"type": "workspace_readonly", "cwd": "."}, "networkPolicy": null}')
    seeds["unknown_type"] = text('{"sandbox": {"type": "none"}}')
    return seeds


def compile_pattern_seeds():
    return {
        "wildcard": text("*.example.com"),
        "exact": text("example.com"),
        "cidr": text("10.0.0.0/8"),
        "netmask": text("10.0.0.0/255.0.0.0"),
        "ipv4_mapped": text("::ffff:127.0.0.1"),
        "ipv6_range": text("fe80::/10"),
        "punycode": text("xn--bcher-kva.example"),
        "unicode": text("bücher.example"),
        "url": text("https://Example.COM:8443/x"),
        "trailing_dot": text("example.com."),
        "bracketed_port": text("[::1]:443"),
        "double_wildcard": text("*.*.example"),
    }


def match_host_seeds():
    return {
        "wildcard": text("*.example.com\n10.0.0.0/8\n\nwww.example.com"),
        "idn": text("xn--bcher-kva.example\n\nbücher.example"),
        "mapped": text("::ffff:127.0.0.1\n127.0.0.0/8\n\n::ffff:127.0.0.1"),
        "ipv6_range": text("2001:db8::/32\n\nname.test"),
        "exact_dot": text("Example.COM.\n\nexample.com"),
        # Case mapping that changes length or looks at its neighbours.
        "final_sigma": text("*.\u03a3\n\u039f\u0394\u039f\u03a3.gr\n\na.\u03a3.\u039f\u0394\u039f\u03a3-x.gr"),
        "special_case": text("\u212aelvin.example\n\u0130.test\n\nKELVIN.EXAMPLE"),
    }


# TLS (RFC 8446): a ClientHello in handshake records, as the tunnel's first bytes.
def extension(kind, data):
    return struct.pack(">HH", kind, len(data)) + data


def server_name(*names):
    entries = b"".join(b"\x00" + struct.pack(">H", len(n)) + n for n in names)
    return extension(0, struct.pack(">H", len(entries)) + entries)


def client_hello(*extensions, session_id=b"\x11" * 32):
    body = b"\x03\x03" + b"\x22" * 32 + bytes([len(session_id)]) + session_id
    body += struct.pack(">H", 4) + b"\x13\x01\x13\x02" + b"\x01\x00"
    if extensions:
        joined = b"".join(extensions)
        body += struct.pack(">H", len(joined)) + joined
    return b"\x01" + struct.pack(">I", len(body))[1:] + body


def records(handshake, *cuts):
    out, start = b"", 0
    for end in list(cuts) + [len(handshake)]:
        part = handshake[start:end]
        out += b"\x16\x03\x01" + struct.pack(">H", len(part)) + part
        start = end
    return out


def client_hello_seeds():
    versions = extension(43, b"\x02\x03\x04")
    named = client_hello(server_name(b"example.com"), versions)
    return {
        "server_name": records(named),
        "two_records": records(named, 40),
        "no_extensions": records(client_hello()),
        "no_server_name": records(client_hello(versions)),
        "two_names": records(client_hello(server_name(b"a.test", b"b.test"))),
        "two_extensions": records(client_hello(server_name(b"a.test"), server_name(b"b.test"))),
        "trailing_dot": records(client_hello(server_name(b"Example.COM."))),
        "http": b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
        "ssh": b"SSH-2.0-OpenSSH_9.2\r\n",
    }


def main():
    corpora = {
        "compile_pattern": compile_pattern_seeds(),
        "match_host": match_host_seeds(),
        "load_network_policy": network_policy_seeds(),
        "policy_file": policy_file_seeds(),
        "http_request_head": http1_heads(),
        "http_connection": http_connection_seeds(),
        "socks5": socks5_seeds(),
        "http2_frames": http2_seeds(),
        "client_hello": client_hello_seeds(),
    }
    for target, seeds in corpora.items():
        folder = HERE / "corpus" / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
