#!/usr/bin/python3
"""A gate in front of the S3 emulator that checks what s3rver does not: every request's
Signature Version 4, recomputed with botocore's S3SigV4Auth, its payload hash (unless
"UNSIGNED-PAYLOAD"), its Content-MD5 and its date. A request that passes goes on to the
emulator unchanged; one that does not gets S3's own error and never reaches it. Every
verdict is one line in the log: "ok", "SignatureDoesNotMatch", "XAmzContentSHA256Mismatch",
"BadDigest", "RequestTimeTooSkewed" or "AccessDenied", then the method and the path.

    s3-signature-gate.py serve --upstream http://127.0.0.1:<port> --access-key K --secret-key S
        --port P --log FILE [--tls-port Q --cert C --key K --tls-upstream https://localhost:<port> --ca F]

Plain requests go on to --upstream, those that came over TLS to --tls-upstream.
    s3-signature-gate.py sign      (JSON requests on stdin, botocore's signatures on stdout)

Runs under Debian's /usr/bin/python3, which has python3-botocore.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import http.client
import http.server
import json
import socketserver
import ssl
import sys
import threading
import urllib.parse

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

# Hop-by-hop headers are the gate's own on each side.
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer", "upgrade"}
ALLOWED_SKEW = datetime.timedelta(minutes=15)


def botocore_signature(secret, access, region, method, url, params, headers, timestamp):
    """The signature botocore makes for a request that signs exactly `headers`."""
    auth = S3SigV4Auth(Credentials(access, secret), "s3", region)
    request = AWSRequest(method=method, url=url, params=params, headers=headers)
    request.context["timestamp"] = timestamp
    canonical = auth.canonical_request(request)
    return auth.signature(auth.string_to_sign(request, canonical), request), canonical


def sign_mode():
    """For the signer's table test: each request as botocore would encode and sign it."""
    answers = []
    for case in json.load(sys.stdin):
        path = urllib.parse.quote(case["path"], safe="/~")
        url = case["scheme"] + "://" + case["host"] + path
        signature, canonical = botocore_signature(case["secret"], case["access"], case["region"], case["method"],
                                                  url, dict(case["query"]), case["headers"], case["timestamp"])
        prepared = AWSRequest(method=case["method"], url=url, params=dict(case["query"])).prepare()
        answers.append({"url": prepared.url, "signature": signature, "canonical": canonical})
    json.dump(answers, sys.stdout)


def error_body(code, message):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message></Error>'
            % (code, message)).encode()


class Gate:
    def __init__(self, args):
        self.upstreams = {"http": urllib.parse.urlsplit(args.upstream)}
        if args.tls_upstream:
            self.upstreams["https"] = urllib.parse.urlsplit(args.tls_upstream)
            self.tls_context = ssl.create_default_context(cafile=args.ca)
        self.access = args.access_key
        self.secret = args.secret_key
        self.log_file = open(args.log, "a", buffering=1)
        self.log_lock = threading.Lock()

    def log(self, verdict, method, target):
        with self.log_lock:
            self.log_file.write("%s %s %s\n" % (verdict, method, target))

    def verdict(self, scheme, method, target, headers, body):
        """None when the request may pass, else (status, code, message)."""
        authorization = headers.get("authorization", "")
        if not authorization.startswith("AWS4-HMAC-SHA256 "):
            return 403, "AccessDenied", "The request is not signed with Signature Version 4."
        fields = {}
        for part in authorization[len("AWS4-HMAC-SHA256 "):].split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value
        scope = fields.get("Credential", "").split("/")
        if len(scope) != 5 or scope[0] != self.access or scope[3] != "s3" or scope[4] != "aws4_request":
            return 403, "AccessDenied", "The credential scope is not this gate's."
        stamp = headers.get("x-amz-date", "")
        try:
            when = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ")
        except ValueError:
            return 403, "AccessDenied", "The request has no valid x-amz-date."
        if stamp[:8] != scope[1]:
            return 403, "SignatureDoesNotMatch", "The credential's date is not the request's."
        if abs(datetime.datetime.utcnow() - when) > ALLOWED_SKEW:
            return 403, "RequestTimeTooSkewed", "The request time is too far from the gate's."
        content_hash = headers.get("x-amz-content-sha256")
        if content_hash is None:
            return 400, "InvalidRequest", "The request has no x-amz-content-sha256."
        if content_hash != "UNSIGNED-PAYLOAD" and content_hash != hashlib.sha256(body).hexdigest():
            return 400, "XAmzContentSHA256Mismatch", "The payload hash does not match the body."
        md5 = headers.get("content-md5")
        if md5 is not None and md5 != base64.b64encode(hashlib.md5(body).digest()).decode():
            return 400, "BadDigest", "The Content-MD5 does not match the body."
        signed_names = fields.get("SignedHeaders", "").split(";")
        if "host" not in signed_names:
            return 403, "SignatureDoesNotMatch", "The host header is not signed."
        signed = {}
        for name in signed_names:
            if name not in headers:
                return 403, "SignatureDoesNotMatch", "A signed header is missing: " + name
            signed[name] = headers[name]
        path, _, query = target.partition("?")
        # As S3 does: the query is decoded and signed canonically, the path as it was sent.
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        url = scheme + "://" + headers["host"] + path
        expected, _ = botocore_signature(self.secret, self.access, scope[2], method, url, params, signed, stamp)
        if not hmac.compare_digest(expected, fields.get("Signature", "")):
            return 403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided."
        return None

    def forward(self, scheme, method, target, headers, body):
        upstream = self.upstreams[scheme]
        if scheme == "https":
            connection = http.client.HTTPSConnection(upstream.hostname, upstream.port, timeout=300,
                                                     context=self.tls_context)
        else:
            connection = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=300)
        try:
            connection.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            for name, value in headers:
                if name.lower() in HOP_BY_HOP or name.lower() in ("content-length", "expect"):
                    continue
                connection.putheader(name, value)
            if body or method in ("PUT", "POST"):
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body if body else None)
            response = connection.getresponse()
            data = response.read()
            return response.status, response.reason, response.getheaders(), data
        finally:
            connection.close()


def handler_for(gate, scheme):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            lowered = {name.lower(): " ".join(value.split()) for name, value in self.headers.items()}
            refusal = gate.verdict(scheme, self.command, self.path, lowered, body)
            if refusal is not None:
                status, code, message = refusal
                gate.log(code, self.command, self.path)
                data = error_body(code, message)
                self.send_response(status)
                self.send_header("Content-Type", "application/xml")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)
                return
            gate.log("ok", self.command, self.path)
            status, reason, headers, data = gate.forward(scheme, self.command, self.path, self.headers.items(), body)
            self.send_response(status, reason)
            has_length = False
            for name, value in headers:
                if name.lower() in HOP_BY_HOP:
                    continue
                if name.lower() == "content-length":
                    if self.command != "HEAD":
                        continue
                    has_length = True
                self.send_header(name, value)
            if self.command != "HEAD":
                self.send_header("Content-Length", str(len(data)))
            elif not has_length:
                self.send_header("Content-Length", "0")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(args):
    gate = Gate(args)
    servers = [Server(("127.0.0.1", args.port), handler_for(gate, "http"))]
    if args.tls_port:
        tls = Server(("127.0.0.1", args.tls_port), handler_for(gate, "https"))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        tls.socket = context.wrap_socket(tls.socket, server_side=True)
        servers.append(tls)
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--upstream", required=True)
    s.add_argument("--access-key", required=True)
    s.add_argument("--secret-key", required=True)
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--tls-port", type=int)
    s.add_argument("--cert")
    s.add_argument("--key")
    s.add_argument("--tls-upstream")
    s.add_argument("--ca")
    s.add_argument("--log", required=True)
    sub.add_parser("sign")
    args = parser.parse_args()
    if args.mode == "sign":
        sign_mode()
    else:
        serve(args)


if __name__ == "__main__":
    main()
