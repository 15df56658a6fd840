"""Microsoft Graph's OneDrive surface as the drive fake plays it: the app folder (approot) with
path addressing, items by id, children pages, folder creation, content behind pre-authorised
links on the content origin, single uploads and upload sessions, with content on disk.

Control (under /graph, JSON bodies):
  POST /graph/item      {"path": text below the app folder, "folder": bool, "content": text} -> {"id"}
  POST /graph/bulk      {"paths": [...], "folder": bool, "content": text} -> {"ids"}
  POST /graph/remove    {"id"}        delete an item and what lies below it at the service
  POST /graph/settings  {"next_link_origin": "graph" | "elsewhere" | "localhost", "max_page": n,
                         "permanent_delete_status": n | null, "quota": {...} | null,
                         "user": {...}, "fragment_keep": [n, ...], "parent_reference": bool}
  POST /graph/tree      every item with its path below the app folder, size, cTag and file on disk
"""
import json
import os
import secrets
import threading
import urllib.parse

from fake_content import empty_folder, replace_content

FRAGMENT_UNIT = 320 * 1024
FORBIDDEN = set('"*:<>?/\\|')
SELECTABLE = ("id", "name", "size", "cTag", "file", "folder", "parentReference")


def graph_error(code, message):
    return json.dumps({"error": {"code": code, "message": message,
                                 "innerError": {"date": "2026-12-19T00:00:00", "request-id": "fake"}}})


class Graph:
    def __init__(self, data_dir):
        self.dir = os.path.join(data_dir, "graph")
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            empty_folder(self.dir)
            self.items = {"approot": {"id": "approot", "name": "Vornhale", "parent": None, "folder": True,
                                      "version": 0}}
            self.sessions = {}
            self.links = {}
            self.next_link_origin = "graph"
            self.max_page = None
            self.permanent_delete_status = None
            self.quota = {"total": 5 * 1024 ** 3, "deleted": 0, "state": "normal"}
            self.user = {"displayName": "Grace Hopper", "mail": "grace@example.com",
                         "userPrincipalName": "grace@example.onmicrosoft.com"}
            self.fragment_keep = []
            self.parent_reference = True

    # ---- the store ------------------------------------------------------------------------

    def path_of(self, item_id):
        return os.path.join(self.dir, item_id)

    def size(self, item):
        if item["folder"]:
            return sum(self.size(c) for c in self.children_of(item["id"]))
        return os.path.getsize(self.path_of(item["id"]))

    def children_of(self, item_id):
        return [i for i in self.items.values() if i["parent"] == item_id]

    def child_named(self, parent, name):
        wanted = name.casefold()
        return next((i for i in self.children_of(parent) if i["name"].casefold() == wanted), None)

    def record(self, item):
        out = {"id": item["id"], "name": item["name"], "size": self.size(item),
               "cTag": '"c:{%s},%d"' % (item["id"], item["version"]),
               "eTag": '"{%s},%d"' % (item["id"], item["version"])}
        if item["folder"]:
            out["folder"] = {"childCount": len(self.children_of(item["id"]))}
        else:
            out["file"] = {"mimeType": "application/octet-stream"}
        if item["id"] == "approot":
            if self.parent_reference:
                out["parentReference"] = {"driveId": "drive-1", "driveType": "personal", "id": "root"}
        else:
            out["parentReference"] = {"driveId": "drive-1", "driveType": "personal", "id": item["parent"]}
        return out

    def add(self, parent, name, folder):
        item = {"id": "ITEM" + secrets.token_hex(8).upper(), "name": name, "parent": parent, "folder": folder,
                "version": 1}
        self.items[item["id"]] = item
        if not folder:
            open(self.path_of(item["id"]), "wb").close()
        return item

    def write(self, item, data=None, source=None):
        replace_content(self.path_of(item["id"]), data=data, source=source)
        item["version"] += 1

    def remove(self, item_id):
        for child in self.children_of(item_id):
            self.remove(child["id"])
        item = self.items.pop(item_id, None)
        if item and not item["folder"]:
            try:
                os.unlink(self.path_of(item_id))
            except FileNotFoundError:
                pass

    def full_path(self, item):
        names = []
        while item and item["id"] != "approot":
            names.append(item["name"])
            item = self.items.get(item["parent"])
        return "/".join(reversed(names))

    def used(self):
        return sum(self.size(i) for i in self.items.values() if not i["folder"])

    # ---- control ------------------------------------------------------------------------------

    def control(self, h, path, data):
        with self.lock:
            if path in ("/graph/item", "/graph/bulk"):
                ids, folders = [], {}
                for one in data.get("paths", [data.get("path")]):
                    parent = self.items["approot"]
                    names = [n for n in one.split("/") if n]
                    for depth, name in enumerate(names[:-1]):
                        known = tuple(names[:depth + 1])
                        if known not in folders:
                            folders[known] = self.child_named(parent["id"], name) or self.add(parent["id"], name, True)
                        parent = folders[known]
                    item = self.add(parent["id"], names[-1], bool(data.get("folder")))
                    if not item["folder"]:
                        self.write(item, data=data.get("content", "").encode())
                    ids.append(item["id"])
                return h.answer(200, json.dumps({"id": ids[0], "ids": ids}))
            if path == "/graph/remove":
                self.remove(data["id"])
            elif path == "/graph/settings":
                for key in ("next_link_origin", "max_page", "permanent_delete_status", "quota", "user",
                            "fragment_keep", "parent_reference"):
                    if key in data:
                        setattr(self, key, data[key])
            elif path == "/graph/tree":
                tree = [dict(self.record(i), path=self.full_path(i), file=self.path_of(i["id"]))
                        for i in self.items.values()]
                return h.answer(200, json.dumps(tree))
            else:
                return h.answer(404, "{}")
        return h.answer(200, "{}")

    # ---- the API -------------------------------------------------------------------------------

    def handle(self, h, method, url, body):
        raw = url.path[len("/v1.0"):] if url.path.startswith("/v1.0") else None
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if raw is None:
            return self.not_found(h)
        if raw == "/me" and method == "GET":
            return h.answer(200, json.dumps(self.user))
        if raw == "/me/drive" and method == "GET":
            with self.lock:
                drive = {"id": "drive-1", "driveType": "personal"}
                if self.quota is not None:
                    quota = dict(self.quota)
                    if "total" in quota and "used" not in quota:
                        quota["used"] = self.used()
                        quota["remaining"] = max(0, quota["total"] - quota["used"])
                    drive["quota"] = quota
            return h.answer(200, json.dumps(drive))
        if raw.startswith("/drives/") and raw.endswith("/permanentDelete") and method == "POST":
            item_id = urllib.parse.unquote(raw.split("/")[4])
            with self.lock:
                if self.permanent_delete_status is not None:
                    return h.answer(self.permanent_delete_status,
                                    graph_error("accessDenied", "Permanent deletion is not allowed here."))
                if item_id not in self.items:
                    return self.not_found(h)
                self.remove(item_id)
            return h.answer(204, "")
        # "…:/name:/content" and the like: the raw path cut at its colons, then decoded.
        parts = raw.split(":")
        with self.lock:
            if parts[0] == "/me/drive/special/approot":
                base = self.items["approot"]
            elif parts[0].startswith("/me/drive/items/"):
                rest = parts[0][len("/me/drive/items/"):].split("/")
                item_id = urllib.parse.unquote(rest[0])
                base = self.items.get(item_id)
                if base is None:
                    return self.not_found(h)
                if len(parts) == 1 and len(rest) == 2:
                    return self.item_action(h, method, base, rest[1], query, body)
                if len(parts) == 1 and len(rest) != 1:
                    return self.not_found(h)
            else:
                return self.not_found(h)
            if len(parts) == 1:
                if method == "GET":
                    return h.answer(200, json.dumps(self.record(base)))
                if method == "DELETE" and base["id"] != "approot":
                    self.remove(base["id"])
                    return h.answer(204, "")
                return self.not_found(h)
            names = [urllib.parse.unquote(n) for n in parts[1].strip("/").split("/")]
            action = parts[2].strip("/") if len(parts) > 2 else ""
            if action in ("content", "createUploadSession"):
                parent = base
                for name in names[:-1]:
                    parent = self.child_named(parent["id"], name)
                    if parent is None or not parent["folder"]:
                        return self.not_found(h)
                return self.put_or_session(h, method, parent, names[-1], action, body)
            item = base
            for name in names:
                item = self.child_named(item["id"], name) if item["folder"] else None
                if item is None:
                    return self.not_found(h)
            if method == "GET" and action == "":
                return h.answer(200, json.dumps(self.record(item)))
            return self.not_found(h)

    def not_found(self, h):
        return h.answer(404, graph_error("itemNotFound", "The resource could not be found."))

    def item_action(self, h, method, item, action, query, body):
        """Under the lock."""
        if action == "children" and method == "GET":
            try:
                top = int(query.get("$top", "200"))
                skip = int(query.get("$skiptoken", "0"))
            except ValueError:
                return h.answer(400, graph_error("invalidRequest", "Invalid paging."))
            top = max(1, min(top, 1000, self.max_page or 1000))
            children = self.children_of(item["id"])
            page = {"value": [self.select(self.record(c), query.get("$select")) for c in children[skip:skip + top]]}
            if skip + top < len(children):
                rest = "/v1.0/me/drive/items/%s/children?%s" % (
                    urllib.parse.quote(item["id"]),
                    urllib.parse.urlencode({"$select": query.get("$select", ""), "$top": top,
                                            "$skiptoken": skip + top}))
                origin = self.next_link_origin
                if origin == "localhost":
                    page["@odata.nextLink"] = "http://localhost:%d%s" % (h.server.server_address[1], rest)
                else:
                    page["@odata.nextLink"] = h.origin_of(origin) + rest
            return h.answer(200, json.dumps(page))
        if action == "children" and method == "POST":
            try:
                meta = json.loads(body)
                name = meta["name"]
            except (ValueError, KeyError, TypeError):
                return h.answer(400, graph_error("invalidRequest", "Invalid request."))
            if not item["folder"]:
                return self.not_found(h)
            if any(c in FORBIDDEN for c in name) or not name:
                return h.answer(400, graph_error("invalidRequest", "The name contains characters not allowed."))
            if self.child_named(item["id"], name) is not None:
                if meta.get("@microsoft.graph.conflictBehavior") == "fail":
                    return h.answer(409, graph_error("nameAlreadyExists", "An item with that name already exists."))
            created = self.add(item["id"], name, "folder" in meta)
            return h.answer(201, json.dumps(self.record(created)))
        if action == "content" and method == "GET":
            if item["folder"]:
                return self.not_found(h)
            token = secrets.token_urlsafe(16)
            self.links[token] = item["id"]
            return h.answer(302, "", {"Location": h.origin_of("content") + "/download/" + token + "?tempauth=x"})
        return self.not_found(h)

    @staticmethod
    def select(record, fields):
        if not fields:
            return record
        wanted = fields.split(",")
        return {k: v for k, v in record.items() if k in wanted}

    def put_or_session(self, h, method, parent, name, action, body):
        """Under the lock."""
        if any(c in FORBIDDEN for c in name) or not name:
            return h.answer(400, graph_error("invalidRequest", "The name contains characters not allowed."))
        existing = self.child_named(parent["id"], name)
        if existing is not None and existing["folder"]:
            return h.answer(409, graph_error("nameAlreadyExists", "A folder of that name is there."))
        if action == "content" and method == "PUT":
            if not self.fits(len(body) - (self.size(existing) if existing else 0)):
                return self.quota_refusal(h)
            item = existing or self.add(parent["id"], name, False)
            self.write(item, data=body)
            return h.answer(200 if existing else 201, json.dumps(self.record(item)))
        if action == "createUploadSession" and method == "POST":
            sid = secrets.token_urlsafe(16)
            spool = os.path.join(self.dir, "session-" + sid)
            open(spool, "wb").close()
            self.sessions[sid] = {"parent": parent["id"], "name": name, "held": 0, "spool": spool, "total": None}
            return h.answer(200, json.dumps({"uploadUrl": h.origin_of("content") + "/upload/" + sid + "?tempauth=y",
                                             "expirationDateTime": "2026-12-20T00:00:00Z",
                                             "nextExpectedRanges": ["0-"]}))
        return self.not_found(h)

    def fits(self, more):
        return self.quota is None or "total" not in self.quota or self.used() + more <= self.quota["total"]

    def quota_refusal(self, h):
        return h.answer(507, graph_error("quotaLimitReached", "Insufficient Space Available"))

    # ---- the content origin: download links and upload URLs ---------------------------------

    def content(self, h, method, url, body):
        if h.headers.get("Authorization") is not None:
            return h.answer(401, graph_error("unauthenticated", "A pre-authorised link takes no token."))
        path = url.path
        if path.startswith("/download/") and method == "GET":
            with self.lock:
                item = self.items.get(self.links.get(path[len("/download/"):], ""))
                if item is None:
                    return self.not_found(h)
                size = os.path.getsize(self.path_of(item["id"]))
                handle = open(self.path_of(item["id"]), "rb")
            with handle:
                wanted = h.headers.get("Range")
                if wanted is None:
                    return h.stream_file(200, handle, size)
                try:
                    first, last = wanted.split("=", 1)[1].split("-", 1)
                    first, last = int(first), int(last) if last else size - 1
                except ValueError:
                    return h.stream_file(200, handle, size)
                if first >= size:
                    return h.answer(416, "", {"Content-Range": "bytes */%d" % size})
                last = min(last, size - 1)
                handle.seek(first)
                return h.stream_file(206, handle, last - first + 1,
                                     {"Content-Range": "bytes %d-%d/%d" % (first, last, size)})
        if path.startswith("/upload/"):
            sid = path[len("/upload/"):]
            with self.lock:
                session = self.sessions.get(sid)
                if session is None:
                    return h.answer(404, graph_error("itemNotFound", "The upload session was not found."))
                if method == "DELETE":
                    del self.sessions[sid]
                    os.unlink(session["spool"])
                    return h.answer(204, "")
                if method == "GET":
                    return h.answer(200, json.dumps({"expirationDateTime": "2026-12-20T00:00:00Z",
                                                     "nextExpectedRanges": ["%d-" % session["held"]]}))
                if method == "PUT":
                    return self.fragment(h, sid, session, body)
        return self.not_found(h)

    def fragment(self, h, sid, session, body):
        """Under the lock."""
        try:
            unit, spec = h.headers.get("Content-Range", "").split(" ", 1)
            span, total = spec.split("/", 1)
            first, last = (int(x) for x in span.split("-", 1))
            total = int(total)
            if unit != "bytes" or last - first + 1 != len(body) or last >= total:
                raise ValueError
        except ValueError:
            return h.answer(400, graph_error("invalidRange", "Invalid Content-Range."))
        if session["total"] is None:
            session["total"] = total
        if total != session["total"] or first != session["held"]:
            return h.answer(416, graph_error("invalidRange", "The fragment does not continue the upload."))
        if last + 1 != total and len(body) % FRAGMENT_UNIT != 0:
            return h.answer(400, graph_error("invalidRange", "Fragments must be multiples of 320 KiB."))
        data = body
        if self.fragment_keep:
            data = data[:self.fragment_keep.pop(0)]
        with open(session["spool"], "ab") as out:
            out.write(data)
        session["held"] += len(data)
        if session["held"] < total:
            return h.answer(202, json.dumps({"expirationDateTime": "2026-12-20T00:00:00Z",
                                             "nextExpectedRanges": ["%d-" % session["held"]]}))
        del self.sessions[sid]
        parent = self.items.get(session["parent"])
        if parent is None:
            return self.not_found(h)
        existing = self.child_named(parent["id"], session["name"])
        if not self.fits(total - (self.size(existing) if existing else 0)):
            return self.quota_refusal(h)
        item = existing or self.add(parent["id"], session["name"], False)
        self.write(item, source=session["spool"])
        return h.answer(200 if existing else 201, json.dumps(self.record(item)))
