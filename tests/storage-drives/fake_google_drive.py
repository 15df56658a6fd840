"""Google Drive v3 as the drive fake plays it: files, folders, queries, media and the three
upload forms, with content kept in files on disk.

Control (under /google, JSON bodies):
  POST /google/file      {"name", "parent": id (default "root"), "folder": bool, "content": text,
                          "mimeType": text, "createdTime": text | null, "trashed": bool}   -> {"id"}
                         (a Google document type has no size)
  POST /google/bulk      {"parent", "names": [...], "folder": bool, "content": text} -> {"ids"}
  POST /google/trash     {"id"}          put an entry in the trash
  POST /google/remove    {"id"}          delete an entry (and what lies below it) at the service
  POST /google/settings  {"quota_limit": n | null, "session_origin": "api" | "elsewhere" |
                          "localhost" | "relative", "chunk_keep": [n, ...],
                          "user": {...} | null, "max_page": n | null}
  GET  /google/tree      every entry with its path from the root, its size and its file on disk
"""
import json
import os
import secrets
import threading
import time
import urllib.parse

from fake_content import empty_folder, replace_content

FOLDER = "application/vnd.google-apps.folder"
FILE_FIELDS_DEFAULT = "kind,id,name,mimeType"
CHUNK_UNIT = 256 * 1024


class QueryError(Exception):
    pass


def tokenize(q):
    tokens, i = [], 0
    while i < len(q):
        c = q[i]
        if c.isspace():
            i += 1
        elif c == "'":
            i += 1
            text = []
            while True:
                if i >= len(q):
                    raise QueryError("unterminated string")
                c = q[i]
                if c == "\\":
                    if i + 1 >= len(q) or q[i + 1] not in "'\\":
                        raise QueryError("bad escape")
                    text.append(q[i + 1])
                    i += 2
                elif c == "'":
                    i += 1
                    break
                else:
                    text.append(c)
                    i += 1
            tokens.append(("str", "".join(text)))
        elif q.startswith("!=", i):
            tokens.append(("op", "!="))
            i += 2
        elif c == "=":
            tokens.append(("op", "="))
            i += 1
        elif c.isalpha():
            j = i
            while j < len(q) and (q[j].isalnum() or q[j] == "_"):
                j += 1
            tokens.append(("word", q[i:j]))
            i = j
        else:
            raise QueryError("unexpected character")
    return tokens


def parse_query(q):
    """The query forms the storage sends, as a list of predicates over an entry."""
    tokens = tokenize(q)
    preds, i = [], 0

    def take(kind, value=None):
        nonlocal i
        if i >= len(tokens) or tokens[i][0] != kind or (value is not None and tokens[i][1] != value):
            raise QueryError("unexpected token")
        i += 1
        return tokens[i - 1][1]

    while True:
        if i < len(tokens) and tokens[i] == ("word", "name"):
            i += 1
            take("op", "=")
            name = take("str")
            preds.append(lambda f, name=name: f["name"] == name)
        elif i < len(tokens) and tokens[i] == ("word", "mimeType"):
            i += 1
            op = take("op")
            mime = take("str")
            preds.append(lambda f, op=op, mime=mime: (f["mimeType"] == mime) == (op == "="))
        elif i < len(tokens) and tokens[i] == ("word", "trashed"):
            i += 1
            take("op", "=")
            value = take("word")
            if value not in ("true", "false"):
                raise QueryError("bad truth value")
            preds.append(lambda f, value=value: f["trashed"] == (value == "true"))
        elif i < len(tokens) and tokens[i][0] == "str":
            parent = take("str")
            take("word", "in")
            take("word", "parents")
            preds.append(lambda f, parent=parent: parent in f["parents"])
        else:
            raise QueryError("unknown condition")
        if i == len(tokens):
            return preds
        take("word", "and")


def parse_fields(text):
    """A field mask: {name: sub-mask or None}."""
    pos = 0

    def items():
        nonlocal pos
        out = {}
        while True:
            start = pos
            while pos < len(text) and (text[pos].isalnum() or text[pos] == "_"):
                pos += 1
            name = text[start:pos]
            if not name:
                raise QueryError("bad fields")
            sub = None
            if pos < len(text) and text[pos] == "(":
                pos += 1
                sub = items()
                if pos >= len(text) or text[pos] != ")":
                    raise QueryError("bad fields")
                pos += 1
            out[name] = sub
            if pos < len(text) and text[pos] == ",":
                pos += 1
                continue
            return out

    mask = items()
    if pos != len(text):
        raise QueryError("bad fields")
    return mask


def project(value, mask):
    if mask is None:
        return value
    if isinstance(value, list):
        return [project(v, mask) for v in value]
    if isinstance(value, dict):
        return {k: project(value[k], sub) for k, sub in mask.items() if k in value}
    return value


def google_error(status, message, reason, status_name):
    return json.dumps({"error": {"code": status, "message": message,
                                 "errors": [{"domain": "global", "reason": reason, "message": message}],
                                 "status": status_name}})


class GoogleDrive:
    def __init__(self, data_dir):
        self.dir = os.path.join(data_dir, "google")
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            empty_folder(self.dir)
            self.files = {}
            self.sessions = {}
            self.last_ms = 0
            self.quota_limit = 15 * 1024 ** 3
            self.session_origin = "api"
            self.chunk_keep = []
            self.user = {"displayName": "Ada Lovelace", "emailAddress": "ada@example.com"}
            self.max_page = None

    # ---- the store ------------------------------------------------------------------

    def now(self):
        ms = max(int(time.time() * 1000), self.last_ms + 1)
        self.last_ms = ms
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + ".%03dZ" % (ms % 1000)

    def path_of(self, file_id):
        return os.path.join(self.dir, file_id)

    def add(self, name, parents, mime, created=None, trashed=False):
        file_id = "1" + secrets.token_urlsafe(24)
        entry = {"id": file_id, "name": name, "mimeType": mime, "parents": list(parents),
                 "trashed": trashed, "createdTime": created if created is not None else self.now()}
        self.files[file_id] = entry
        if mime != FOLDER:
            open(self.path_of(file_id), "wb").close()
        return entry

    def size(self, entry):
        return os.path.getsize(self.path_of(entry["id"])) if entry["mimeType"] != FOLDER else 0

    def record(self, entry):
        out = {"kind": "drive#file", "id": entry["id"], "name": entry["name"], "mimeType": entry["mimeType"],
               "parents": entry["parents"], "trashed": entry["trashed"]}
        if entry.get("createdTime") is not None:
            out["createdTime"] = entry["createdTime"]
        if not entry["mimeType"].startswith("application/vnd.google-apps."):
            out["size"] = str(self.size(entry))
        return out

    def usage(self):
        return sum(self.size(f) for f in self.files.values())

    def fits(self, more):
        return self.quota_limit is None or self.usage() + more <= self.quota_limit

    def remove(self, file_id):
        for child in [f["id"] for f in self.files.values() if file_id in f["parents"]]:
            self.remove(child)
        entry = self.files.pop(file_id, None)
        if entry and entry["mimeType"] != FOLDER:
            try:
                os.unlink(self.path_of(file_id))
            except FileNotFoundError:
                pass

    def full_path(self, entry):
        names, seen = [entry["name"]], set()
        parent = entry["parents"][0] if entry["parents"] else "root"
        while parent != "root" and parent in self.files and parent not in seen:
            seen.add(parent)
            names.append(self.files[parent]["name"])
            parent = self.files[parent]["parents"][0] if self.files[parent]["parents"] else "root"
        return "/".join(reversed(names))

    def store_content(self, file_id, source_path=None, data=None):
        replace_content(self.path_of(file_id), data=data, source=source_path)

    # ---- control ----------------------------------------------------------------------

    def control(self, h, path, data):
        with self.lock:
            if path == "/google/file":
                parent = data.get("parent", "root")
                mime = FOLDER if data.get("folder") else data.get("mimeType", "application/octet-stream")
                entry = self.add(data["name"], [parent], mime, trashed=bool(data.get("trashed")))
                if "createdTime" in data:
                    entry["createdTime"] = data["createdTime"]
                if mime != FOLDER:
                    self.store_content(entry["id"], data=data.get("content", "").encode())
                return h.answer(200, json.dumps({"id": entry["id"]}))
            if path == "/google/bulk":
                ids = []
                for name in data["names"]:
                    entry = self.add(name, [data.get("parent", "root")],
                                     FOLDER if data.get("folder") else "application/octet-stream")
                    if not data.get("folder"):
                        self.store_content(entry["id"], data=data.get("content", "").encode())
                    ids.append(entry["id"])
                return h.answer(200, json.dumps({"ids": ids}))
            if path == "/google/trash":
                self.files[data["id"]]["trashed"] = True
            elif path == "/google/remove":
                self.remove(data["id"])
            elif path == "/google/settings":
                for key in ("quota_limit", "session_origin", "chunk_keep", "user", "max_page"):
                    if key in data:
                        setattr(self, key, data[key])
            elif path == "/google/tree":
                tree = [dict(self.record(f), path=self.full_path(f), file=self.path_of(f["id"]))
                        for f in self.files.values()]
                return h.answer(200, json.dumps(tree))
            else:
                return h.answer(404, "{}")
        return h.answer(200, "{}")

    # ---- the API ----------------------------------------------------------------------

    @staticmethod
    def is_session(method, path, query):
        return method == "PUT" and path == "/upload/drive/v3/files" and "upload_id" in query

    def handle(self, h, method, url, body):
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        path = url.path
        try:
            fields = parse_fields(query["fields"]) if "fields" in query else None
        except QueryError:
            return h.answer(400, google_error(400, "Invalid field selection.", "invalidParameter", "INVALID_ARGUMENT"))
        if self.is_session(method, path, query):
            return self.session_put(h, query["upload_id"], body)
        if path == "/drive/v3/about" and method == "GET":
            with self.lock:
                about = {"kind": "drive#about", "user": self.user,
                         "storageQuota": {"usage": str(self.usage())}}
                if self.quota_limit is not None:
                    about["storageQuota"]["limit"] = str(self.quota_limit)
                if self.user is None:
                    del about["user"]
            return h.answer(200, json.dumps(project(about, fields)))
        if path == "/drive/v3/files":
            if method == "GET":
                return self.list(h, query, fields)
            if method == "POST":
                return self.create(h, body, fields)
        if path.startswith("/drive/v3/files/"):
            file_id = urllib.parse.unquote(path[len("/drive/v3/files/"):])
            if method == "GET":
                return self.get(h, file_id, query, fields)
            if method == "DELETE":
                with self.lock:
                    if file_id not in self.files:
                        return self.not_found(h, file_id)
                    self.remove(file_id)
                return h.answer(204, "")
        if path == "/upload/drive/v3/files" and method == "POST":
            kind = query.get("uploadType")
            if kind == "multipart":
                return self.multipart(h, body, fields)
            if kind == "resumable":
                return self.open_session(h, None, body, query)
        if path.startswith("/upload/drive/v3/files/") and method == "PATCH":
            file_id = urllib.parse.unquote(path[len("/upload/drive/v3/files/"):])
            kind = query.get("uploadType")
            if kind == "media":
                return self.media(h, file_id, body, fields)
            if kind == "resumable":
                return self.open_session(h, file_id, body, query)
        return h.answer(404, google_error(404, "Not Found", "notFound", "NOT_FOUND"))

    def not_found(self, h, file_id):
        return h.answer(404, google_error(404, "File not found: %s." % file_id, "notFound", "NOT_FOUND"))

    def quota_refusal(self, h):
        return h.answer(403, google_error(403, "The user's Drive storage quota has been exceeded.",
                                          "storageQuotaExceeded", "PERMISSION_DENIED"))

    def file_answer(self, h, entry, fields, status=200):
        return h.answer(status, json.dumps(project(self.record(entry), fields or parse_fields(FILE_FIELDS_DEFAULT))))

    def parent_known(self, parent):
        return parent == "root" or (parent in self.files and self.files[parent]["mimeType"] == FOLDER)

    def list(self, h, query, fields):
        try:
            preds = parse_query(query["q"]) if "q" in query else []
        except QueryError:
            return h.answer(400, google_error(400, "Invalid Value", "invalid", "INVALID_ARGUMENT"))
        try:
            size = int(query.get("pageSize", "100"))
            start = int(query.get("pageToken", "0") or "0")
        except ValueError:
            return h.answer(400, google_error(400, "Invalid Value", "invalid", "INVALID_ARGUMENT"))
        size = max(1, min(size, 1000, self.max_page or 1000))
        with self.lock:
            found = [self.record(f) for f in self.files.values() if all(p(f) for p in preds)]
        page = {"kind": "drive#fileList", "files": found[start:start + size]}
        if start + size < len(found):
            page["nextPageToken"] = str(start + size)
        mask = fields if fields is not None else {"kind": None, "nextPageToken": None,
                                                   "files": parse_fields(FILE_FIELDS_DEFAULT)}
        return h.answer(200, json.dumps(project(page, mask)))

    def get(self, h, file_id, query, fields):
        with self.lock:
            entry = self.files.get(file_id)
            if entry is None:
                return self.not_found(h, file_id)
            if query.get("alt") != "media":
                return self.file_answer(h, entry, fields)
            if entry["mimeType"] == FOLDER:
                return h.answer(403, google_error(403, "Only files with binary content can be downloaded.",
                                                  "fileNotDownloadable", "PERMISSION_DENIED"))
            content = self.path_of(file_id)
            size = os.path.getsize(content)
            handle = open(content, "rb")  # read outside the lock; a replace leaves this one whole
        with handle:
            wanted = h.headers.get("Range")
            if wanted is None:
                return h.stream_file(200, handle, size, {"Content-Type": "application/octet-stream"})
            try:
                unit, spec = wanted.split("=", 1)
                first, last = spec.split("-", 1)
                first = int(first)
                last = int(last) if last else size - 1
                if unit != "bytes" or first > last:
                    raise ValueError
            except ValueError:
                return h.stream_file(200, handle, size, {"Content-Type": "application/octet-stream"})
            if first >= size:
                return h.answer(416, google_error(416, "Request range not satisfiable", "requestedRangeNotSatisfiable",
                                                  "OUT_OF_RANGE"), {"Content-Range": "bytes */%d" % size})
            last = min(last, size - 1)
            handle.seek(first)
            return h.stream_file(206, handle, last - first + 1, {"Content-Type": "application/octet-stream",
                                                                  "Content-Range": "bytes %d-%d/%d" % (first, last, size)})

    def create(self, h, body, fields):
        try:
            meta = json.loads(body)
            name, parents = meta["name"], meta.get("parents", ["root"])
        except (ValueError, KeyError, TypeError):
            return h.answer(400, google_error(400, "Invalid metadata.", "badRequest", "INVALID_ARGUMENT"))
        with self.lock:
            for parent in parents:
                if not self.parent_known(parent):
                    return self.not_found(h, parent)
            entry = self.add(name, parents, meta.get("mimeType", "application/octet-stream"))
            return self.file_answer(h, entry, fields)

    def multipart(self, h, body, fields):
        content_type = h.headers.get("Content-Type", "")
        if not content_type.startswith("multipart/related; boundary="):
            return h.answer(400, google_error(400, "Bad multipart.", "badContent", "INVALID_ARGUMENT"))
        boundary = content_type.split("boundary=", 1)[1].encode()
        head = b"--" + boundary + b"\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
        middle = b"\r\n--" + boundary + b"\r\nContent-Type: application/octet-stream\r\n\r\n"
        tail = b"\r\n--" + boundary + b"--\r\n"
        split = body.find(middle)
        if not body.startswith(head) or not body.endswith(tail) or split < 0:
            return h.answer(400, google_error(400, "Bad multipart.", "badContent", "INVALID_ARGUMENT"))
        try:
            meta = json.loads(body[len(head):split])
            name, parents = meta["name"], meta["parents"]
        except (ValueError, KeyError, TypeError):
            return h.answer(400, google_error(400, "Invalid metadata.", "badRequest", "INVALID_ARGUMENT"))
        content = body[split + len(middle):len(body) - len(tail)]
        with self.lock:
            for parent in parents:
                if not self.parent_known(parent):
                    return self.not_found(h, parent)
            if not self.fits(len(content)):
                return self.quota_refusal(h)
            entry = self.add(name, parents, meta.get("mimeType", "application/octet-stream"))
            self.store_content(entry["id"], data=content)
            return self.file_answer(h, entry, fields)

    def media(self, h, file_id, body, fields):
        with self.lock:
            entry = self.files.get(file_id)
            if entry is None:
                return self.not_found(h, file_id)
            if not self.fits(len(body) - self.size(entry)):
                return self.quota_refusal(h)
            self.store_content(file_id, data=body)
            return self.file_answer(h, entry, fields)

    # ---- resumable sessions -----------------------------------------------------------------

    def open_session(self, h, file_id, body, query):
        try:
            total = int(h.headers.get("X-Upload-Content-Length", ""))
            meta = json.loads(body) if body else {}
        except ValueError:
            return h.answer(400, google_error(400, "Bad session request.", "badRequest", "INVALID_ARGUMENT"))
        with self.lock:
            if file_id is not None and file_id not in self.files:
                return self.not_found(h, file_id)
            if file_id is None:
                for parent in meta.get("parents", ["root"]):
                    if not self.parent_known(parent):
                        return self.not_found(h, parent)
            if not self.fits(total):
                return self.quota_refusal(h)
            upload_id = secrets.token_urlsafe(16)
            spool = os.path.join(self.dir, "session-" + upload_id)
            open(spool, "wb").close()
            self.sessions[upload_id] = {"total": total, "held": 0, "spool": spool, "replacing": file_id,
                                        "name": meta.get("name"), "parents": meta.get("parents", ["root"]),
                                        "fields": query.get("fields")}
            where = self.session_origin
        rest = "/upload/drive/v3/files?uploadType=resumable&upload_id=" + upload_id
        port = h.server.server_address[1]
        if where == "elsewhere":
            location = h.origin_of("elsewhere") + rest
        elif where == "localhost":
            location = "http://localhost:%d%s" % (port, rest)
        elif where == "relative":
            location = rest
        else:
            location = "http://127.0.0.1:%d%s" % (port, rest)
        return h.answer(200, "", {"Location": location})

    def session_put(self, h, upload_id, body):
        with self.lock:
            session = self.sessions.get(upload_id)
            if session is None:
                return h.answer(404, google_error(404, "Upload session not found.", "notFound", "NOT_FOUND"))
            wanted = h.headers.get("Content-Range", "")
            total = session["total"]
            if wanted == "bytes */%d" % total:
                return self.session_state(h, upload_id, session)
            try:
                unit, spec = wanted.split(" ", 1)
                span, of = spec.split("/", 1)
                first, last = (int(x) for x in span.split("-", 1))
                declared = last - first + 1
                if unit != "bytes" or int(of) != total or last >= total or not (
                        declared == len(body) or h.cut_short and declared > len(body)):
                    raise ValueError
            except ValueError:
                return h.answer(400, google_error(400, "Invalid Content-Range.", "badContent", "INVALID_ARGUMENT"))
            if first > session["held"]:
                return h.answer(400, google_error(400, "The chunk starts past what was received.", "badContent",
                                                  "INVALID_ARGUMENT"))
            if last + 1 != total and declared % CHUNK_UNIT != 0:
                return h.answer(400, google_error(400, "Chunks must be multiples of 256 KiB.", "badContent",
                                                  "INVALID_ARGUMENT"))
            if h.cut_short:
                # Of a chunk whose connection failed, Drive keeps what came in whole units.
                body = body[:max(0, (first + len(body)) // CHUNK_UNIT * CHUNK_UNIT - first)]
            data = body[session["held"] - first:]
            if self.chunk_keep:
                data = data[:self.chunk_keep.pop(0)]
            with open(session["spool"], "ab") as out:
                out.write(data)
            session["held"] += len(data)
            return self.session_state(h, upload_id, session)

    def session_state(self, h, upload_id, session):
        """Under the lock."""
        if session["held"] < session["total"]:
            headers = {"Range": "bytes=0-%d" % (session["held"] - 1)} if session["held"] else {}
            return h.answer(308, "", headers)
        del self.sessions[upload_id]
        if session["replacing"] is not None:
            entry = self.files.get(session["replacing"])
            if entry is None:
                return self.not_found(h, session["replacing"])
        else:
            entry = self.add(session["name"] or "Untitled", session["parents"], "application/octet-stream")
        self.store_content(entry["id"], source_path=session["spool"])
        fields = parse_fields(session["fields"]) if session["fields"] else None
        return self.file_answer(h, entry, fields)
