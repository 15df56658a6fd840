#!/usr/bin/env python3
"""Plays Google's and Microsoft's sign-in and drive services for the tests, on 127.0.0.1.

One HTTP/1.1 keep-alive server per origin and a control server. Prints the ports as one
JSON line, then serves until it is ended.

Control (JSON bodies):
  POST /reset                      forget everything
  POST /seed    {"refresh_tokens": [...], "rotate": bool, "expires_in": n | null,
                 "token_delay": seconds}
  POST /cue     {"origin", "method", "path", "status", "headers": {}, "body": text,
                 "body_size": n (that many bytes, streamed), "times": n | null}   answered before anything else
  POST /expire                     every access token handed out stops being accepted
  POST /authorize {"client_secret": text | null (what Google's code grant must be sent, none by default;
                 "onedrive_client_secret" the same for Microsoft's),
                 "error": code, "error_description": text (the redirect refuses instead),
                 "scope": text (granted instead of what was asked; null leaves it out of the
                 answer), "refresh_token": bool, "expires_in": n | null,
                 "id_token": {"email": ...} | null (the ID token's claims),
                 "token_prefix": text (begins the code grant's tokens, "rt-code-N" and "at-N" otherwise)}
                                   how the sign-in's authorization endpoints and code grant answer;
                                   every key is optional and kept until the next reset
  POST /cue may also name "query": a text the request's query must hold, "after": how
                                   many matching requests pass before it answers,
                                   "handled": true to serve the request as ever but lose its
                                   answer, and "cut_after": n to read n bytes of the body and
                                   reset the connection there with no answer (a Google session
                                   keeps what came in whole 256 KiB units, as Drive does),
                                   "dropped": true to read the whole request and close the
                                   connection cleanly with no answer and nothing served; a
                                   "path" ending in "*" matches paths that begin so
  GET  /log                        every request so far, with its headers and (the first 4 KiB
                                   of) its body
  /google/...                      Google Drive's own (fake_google_drive.py)
  /graph/...                       Microsoft Graph's own (fake_graph.py)

The "elsewhere" origin is another port of the same host: Google upload sessions answered there
work as on the API origin, and every request to it is logged. The "content" origin serves
Graph's pre-authorised download links and upload URLs, and answers 401 to any Authorization.
"""
import base64
import hashlib
import json
import os
import secrets
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_google_drive import GoogleDrive
from fake_graph import Graph

# The sign-in's authorization pages, on their real paths.
AUTHORIZE_PATHS = {"google_accounts": "/o/oauth2/v2/auth", "microsoft_login": "/common/oauth2/v2.0/authorize"}
GOOGLE_SCOPE = "openid email https://www.googleapis.com/auth/drive.file"
ONEDRIVE_SCOPES = ("Files.ReadWrite.AppFolder offline_access User.Read", "Files.ReadWrite offline_access User.Read")

ORIGINS = ["google_accounts", "google_apis", "microsoft_login", "graph", "content", "elsewhere"]
TOKEN_ORIGINS = {"google_accounts", "microsoft_login"}
API_ORIGINS = {"google_apis", "graph"}

lock = threading.Lock()
state = {}
ports = {}
data_dir = tempfile.mkdtemp(prefix="vornhale-fake-drives-")
google = GoogleDrive(data_dir)
graph = Graph(data_dir)
LOGGED_BODY = 4096


def reset():
    google.reset()
    graph.reset()
    with lock:
        state.clear()
        state.update(log=[], cues=[], refresh_tokens=set(), rotate=False, expires_in=3600,
                     token_delay=0.0, access_tokens=set(), issued=0, authorize={}, codes={})


reset()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # a head and its body go in two writes
    origin = "control"

    def log_message(self, *args):
        pass

    muted = False
    cut_short = False  # the request's body ends where its connection was reset

    def answer(self, status, body=b"", headers=None, content_type="application/json"):
        if self.muted:
            return
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        headers = dict(headers or {})
        headers.setdefault("Content-Type", content_type)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def stream(self, status, size, headers=None):
        """A body of `size` bytes written a block at a time, so a large one costs no memory."""
        if self.muted:
            return
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        block = b"x" * (1 << 20)
        try:
            while size > 0:
                self.wfile.write(block[:min(size, len(block))])
                size -= len(block)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def stream_file(self, status, handle, size, headers=None):
        """`size` bytes of an open file from where it stands."""
        if self.muted:
            return
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            while size > 0:
                block = handle.read(min(size, 1 << 20))
                if not block:
                    self.close_connection = True
                    return
                self.wfile.write(block)
                size -= len(block)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    @staticmethod
    def origin_of(name):
        return "http://127.0.0.1:%d" % ports[name]

    def read_body(self, at_most=None):
        length = int(self.headers.get("Content-Length") or 0)
        if at_most is not None:
            length = min(length, at_most)
        return self.rfile.read(length) if length else b""

    def reset_connection(self):
        """Drops the connection at once with a reset, as a network that fails does."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())
        self.close_connection = True

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        if self.origin == "control":
            return self.control(url.path, self.read_body())
        with lock:
            cue = self.take_cue(url)
        cut = cue.get("cut_after") if cue is not None else None
        body = self.read_body(cut)
        with lock:
            state["log"].append({"origin": self.origin, "method": self.command, "path": url.path,
                                 "query": url.query, "headers": {k.lower(): v for k, v in self.headers.items()},
                                 "body": body[:LOGGED_BODY].decode("utf-8", "replace"), "body_size": len(body),
                                 "cut": cut is not None, "time": time.monotonic()})
        if cue is not None and cue.get("dropped"):
            # All of it read, so that the close is an orderly end and not a reset.
            self.close_connection = True
            return
        if cut is not None:
            # What came is served as a request cut short, and nothing goes back.
            self.muted = self.cut_short = True
            try:
                self.serve(url, body)
            finally:
                self.muted = self.cut_short = False
            return self.reset_connection()
        if cue is not None and cue.get("handled"):
            # Served as ever, but the answer is lost and the cue's goes out instead.
            self.muted = True
            try:
                self.serve(url, body)
            finally:
                self.muted = False
        if cue is not None:
            if "body_size" in cue:
                return self.stream(cue.get("status", 200), cue["body_size"], cue.get("headers"))
            return self.answer(cue.get("status", 200), cue.get("body", ""), cue.get("headers"))
        return self.serve(url, body)

    def take_cue(self, url):
        """The cue that answers this request, counted as used; under the lock."""
        cue = None
        for c in state["cues"]:
            wanted = c["path"]
            path_matches = url.path == wanted or (wanted.endswith("*") and url.path.startswith(wanted[:-1]))
            if (c.get("origin", self.origin) != self.origin or c.get("method", self.command) != self.command
                    or not path_matches or c.get("query", "") not in url.query):
                continue
            c["seen"] = c.get("seen", 0) + 1
            if cue is None and c["seen"] > c.get("after", 0):
                cue = c
        if cue is not None and cue.get("times") is not None:
            cue["times"] -= 1
            if cue["times"] <= 0:
                state["cues"].remove(cue)
        return dict(cue) if cue is not None else None

    def serve(self, url, body):
        if self.origin in TOKEN_ORIGINS and url.path.endswith("/token") and self.command == "POST":
            form = dict(urllib.parse.parse_qsl(body.decode()))
            if form.get("grant_type") == "authorization_code":
                return self.code_grant(form)
            return self.token(form)
        if AUTHORIZE_PATHS.get(self.origin) == url.path and self.command == "GET":
            return self.authorize(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        query = dict(urllib.parse.parse_qsl(url.query))
        if self.origin in ("google_apis", "elsewhere") and GoogleDrive.is_session(self.command, url.path, query):
            return google.handle(self, self.command, url, body)  # the session id is the credential
        if self.origin in API_ORIGINS:
            if not self.authorized():
                return self.answer(401, json.dumps({"error": {"code": "InvalidAuthenticationToken"}}))
            if self.origin == "google_apis":
                return google.handle(self, self.command, url, body)
            return graph.handle(self, self.command, url, body)
        if self.origin == "content":
            return graph.content(self, self.command, url, body)
        return self.answer(404, json.dumps({"error": "not_found"}))

    def authorized(self):
        auth = self.headers.get("Authorization", "")
        with lock:
            return auth.startswith("Bearer ") and auth[7:] in state["access_tokens"]

    def token(self, form):
        with lock:
            delay = state["token_delay"]
        if delay:
            time.sleep(delay)
        with lock:
            grant = form.get("grant_type")
            refresh = form.get("refresh_token")
            if grant != "refresh_token" or refresh not in state["refresh_tokens"]:
                return self.answer(400, json.dumps({"error": "invalid_grant"}))
            state["issued"] += 1
            n = state["issued"]
            reply = {"access_token": f"at-{n}", "token_type": "Bearer"}
            if state["expires_in"] is not None:
                reply["expires_in"] = state["expires_in"]
            state["access_tokens"].add(reply["access_token"])
            if state["rotate"]:
                # The old one is revoked, as the services do.
                state["refresh_tokens"].discard(refresh)
                reply["refresh_token"] = f"rt-{n}"
                state["refresh_tokens"].add(reply["refresh_token"])
        return self.answer(200, json.dumps(reply))

    def authorize(self, items):
        """Checks every item of the authorization request and sends the browser on to its
        redirect address with a code and the state, or with the error on cue."""
        query = dict(items)
        google = self.origin == "google_accounts"
        names = [name for name, _ in items]
        if google:
            expected = ["client_id", "response_type", "redirect_uri", "state", "code_challenge",
                        "code_challenge_method", "scope", "access_type", "prompt"]
            host, scope_ok = "127.0.0.1", query.get("scope") == GOOGLE_SCOPE
            fixed = {"access_type": "offline", "prompt": "consent"}
        else:
            expected = ["client_id", "response_type", "redirect_uri", "state", "code_challenge",
                        "code_challenge_method", "scope", "response_mode", "prompt"]
            host, scope_ok = "localhost", query.get("scope") in ONEDRIVE_SCOPES
            fixed = {"response_mode": "query", "prompt": "select_account"}
        if names[-1:] == ["login_hint"] and query["login_hint"]:
            expected.append("login_hint")
        redirect = query.get("redirect_uri", "")
        parsed = urllib.parse.urlsplit(redirect)
        faults = []
        if names != expected:
            faults.append("items %s" % names)
        if not query.get("client_id"):
            faults.append("no client_id")
        if query.get("response_type") != "code" or query.get("code_challenge_method") != "S256":
            faults.append("response_type or method")
        if len(query.get("code_challenge", "")) != 43 or len(query.get("state", "")) != 22:
            faults.append("challenge or state")
        if not scope_ok:
            faults.append("scope")
        if any(query.get(k) != v for k, v in fixed.items()):
            faults.append("fixed items")
        if parsed.scheme != "http" or parsed.hostname != host or not parsed.port or parsed.path or parsed.query:
            faults.append("redirect_uri")
        if faults:
            return self.answer(400, json.dumps({"error": "invalid_request", "faults": faults}))
        with lock:
            cue = dict(state["authorize"])
            if "error" in cue:
                answer = [("error", cue["error"])]
                if "error_description" in cue:
                    answer.append(("error_description", cue["error_description"]))
            else:
                code = "code-" + secrets.token_urlsafe(12)
                state["codes"][code] = {"origin": self.origin, "client_id": query["client_id"],
                                        "redirect_uri": redirect, "challenge": query["code_challenge"],
                                        "scope": query["scope"]}
                answer = [("code", code)]
        answer.append(("state", query["state"]))
        location = redirect + "?" + urllib.parse.urlencode(answer)
        return self.answer(302, "", {"Location": location}, content_type="text/plain")

    def code_grant(self, form):
        """The authorization-code grant: the code once only, from the same origin, for the same
        client and redirect address, proven by the verifier of its challenge."""
        with lock:
            cue = dict(state["authorize"])
            grant = state["codes"].pop(form.get("code", ""), None)
            google = self.origin == "google_accounts"
            verifier = form.get("code_verifier", "")
            digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
            secret_ok = form.get("client_secret") == cue.get("client_secret" if google else "onedrive_client_secret")
            if (grant is None or grant["origin"] != self.origin or grant["client_id"] != form.get("client_id")
                    or grant["redirect_uri"] != form.get("redirect_uri") or grant["challenge"] != digest
                    or not secret_ok):
                return self.answer(400, json.dumps({"error": "invalid_grant",
                                                    "error_description": "The code was refused."}))
            state["issued"] += 1
            n = state["issued"]
            prefix = cue.get("token_prefix", "")
            reply = {"access_token": f"{prefix}at-{n}", "token_type": "Bearer"}
            expires = cue.get("expires_in", 3599)
            if expires is not None:
                reply["expires_in"] = expires
            state["access_tokens"].add(reply["access_token"])
            if cue.get("refresh_token", True):
                reply["refresh_token"] = f"{prefix}rt-code-{n}"
                state["refresh_tokens"].add(reply["refresh_token"])
            scope = cue.get("scope", "https://www.googleapis.com/auth/drive.file openid "
                                     "https://www.googleapis.com/auth/userinfo.email" if google else grant["scope"])
            if scope is not None:
                reply["scope"] = scope
            claims = cue.get("id_token")
            if claims is not None:
                part = lambda value: base64.urlsafe_b64encode(json.dumps(value).encode()).decode().rstrip("=")
                reply["id_token"] = part({"alg": "none"}) + "." + part(claims) + ".sig"
        return self.answer(200, json.dumps(reply))

    def control(self, path, body):
        data = json.loads(body) if body else {}
        if path.startswith("/google/"):
            return google.control(self, path, data)
        if path.startswith("/graph/"):
            return graph.control(self, path, data)
        if path == "/reset":
            reset()
        elif path == "/seed":
            with lock:
                state["refresh_tokens"] = set(data.get("refresh_tokens", []))
                state["rotate"] = bool(data.get("rotate", False))
                state["expires_in"] = data.get("expires_in", 3600)
                state["token_delay"] = float(data.get("token_delay", 0))
        elif path == "/cue":
            with lock:
                state["cues"].append(data)
        elif path == "/authorize":
            with lock:
                state["authorize"].update(data)
        elif path == "/expire":
            with lock:
                state["access_tokens"].clear()
        elif path == "/log":
            with lock:
                return self.answer(200, json.dumps(state["log"]))
        else:
            return self.answer(404, "{}")
        return self.answer(200, "{}")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


def serve(origin):
    handler = type("Handler_" + origin, (Handler,), {"origin": origin})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        for origin in ORIGINS + ["control"]:
            ports[origin] = serve(origin)
        print(json.dumps(ports), flush=True)
        # Ends when the test ends it, or when its parent goes away and stdin closes.
        sys.stdin.read()
    finally:
        # The test closes stdin and then sends SIGTERM: the second must not cut the tidying short.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
