#!/usr/bin/env python3
"""A signature-checking S3 front for tests: every request's AWS Signature
Version 4 is recomputed from the raw request with botocore's signer and
compared before the request is passed on to an in-process moto server, which
runs without checks of its own.

The canonical request is built as an S3 server builds it: the path and query
are decoded and encoded again by the SigV4 rules, so a client that encodes
differently on the wire but signs the canonical form is accepted, and one
whose signature does not match is refused with SignatureDoesNotMatch.

Lifecycle: one process (moto runs in a thread). It exits on SIGTERM/SIGINT and,
with --owner-pid, as soon as the owning process is gone, so a crashed test
never leaves it behind.
"""
import argparse
import base64
import datetime
import hashlib
import hmac
import http.client
import http.server
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import quote, unquote_to_bytes
from xml.sax.saxutils import escape

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.compat import HTTPHeaders
from botocore.credentials import Credentials

HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "te", "trailer",
              "transfer-encoding", "upgrade", "expect", "host", "authorization"}
CHUNK = 1 << 20
MAX_SKEW = datetime.timedelta(minutes=15)
# moto checks nothing; it only needs a well-formed scope to route to S3.
UPSTREAM_AUTH = ("AWS4-HMAC-SHA256 Credential=front/20000101/us-east-1/s3/aws4_request, "
                 "SignedHeaders=host, Signature=0")


class Refusal(Exception):
    def __init__(self, status, code, message, extra=None):
        super().__init__(message)
        self.status, self.code, self.message, self.extra = status, code, message, extra or {}


class ExactHeadersAuth(S3SigV4Auth):
    """botocore's S3 signer over exactly the headers the client named."""

    def __init__(self, credentials, region, signed):
        super().__init__(credentials, "s3", region)
        self._signed = signed

    def headers_to_sign(self, request):
        m = HTTPHeaders()
        for name in self._signed:
            for value in request.headers.get_all(name) or []:
                m[name] = value
        return m


def decode(s):
    return unquote_to_bytes(s).decode("utf-8", "surrogateescape")


def encode(s, safe):
    return quote(s.encode("utf-8", "surrogateescape"), safe=safe)


def parse_authorization(value):
    if not value or not value.startswith("AWS4-HMAC-SHA256 "):
        raise Refusal(403, "AccessDenied", "Unsupported or missing authorization")
    fields = {}
    for part in value[len("AWS4-HMAC-SHA256 "):].split(","):
        k, _, v = part.strip().partition("=")
        fields[k] = v
    try:
        cred = fields["Credential"].split("/")
        access_key, date, region, service, term = cred
        signed = fields["SignedHeaders"].split(";")
        signature = fields["Signature"]
    except (KeyError, ValueError):
        raise Refusal(400, "AuthorizationHeaderMalformed", "The authorization header is malformed")
    if service != "s3" or term != "aws4_request":
        raise Refusal(400, "AuthorizationHeaderMalformed", "The authorization header is malformed")
    return access_key, date, region, signed, signature


class Front(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, args, upstream):
        super().__init__(addr, handler)
        self.args = args
        self.upstream = upstream
        # A simulated outage (SIGUSR1 begins it, SIGUSR2 ends it): every
        # connection is closed unanswered, as a store that went away, while
        # the objects stay with the upstream for when it "comes back".
        self.outage = False

    def verify_request(self, request, client_address):
        return not self.outage


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "castrel-s3front"

    def log_message(self, fmt, *a):
        if self.server.args.verbose:
            sys.stderr.write("s3front: " + (fmt % a) + "\n")

    def do_GET(self):
        self.serve()

    do_PUT = do_HEAD = do_DELETE = do_POST = do_GET

    # --- checking -------------------------------------------------------
    def canonical_target(self):
        raw_path, _, raw_query = self.path.partition("?")
        path = encode(decode(raw_path), "/~")
        params = []
        for pair in raw_query.split("&") if raw_query else []:
            k, _, v = pair.partition("=")
            params.append((decode(k), decode(v)))
        query = "&".join(f"{encode(k, '-_.~')}={encode(v, '-_.~')}" for k, v in params)
        return path, params, query

    def verify(self, path, params, body_hash):
        args = self.server.args
        if any(k in ("X-Amz-Signature", "X-Amz-Credential") for k, _ in params):
            raise Refusal(403, "AccessDenied", "Presigned requests are not supported here")
        access_key, date, region, signed, signature = parse_authorization(self.headers.get("Authorization"))
        if access_key != args.access_key:
            raise Refusal(403, "InvalidAccessKeyId",
                          "The Access Key Id you provided does not exist in our records.")
        if region != args.region:
            raise Refusal(400, "AuthorizationHeaderMalformed",
                          f"the region '{region}' is wrong; expecting '{args.region}'")
        amz_date = self.headers.get("X-Amz-Date", "")
        try:
            when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            raise Refusal(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header")
        if abs(datetime.datetime.now(datetime.timezone.utc) - when) > MAX_SKEW:
            raise Refusal(403, "RequestTimeTooSkewed",
                          "The difference between the request time and the server's time is too large.")
        if date != amz_date[:8]:
            raise Refusal(400, "AuthorizationHeaderMalformed", "The credential date does not match x-amz-date")
        for needed in ("host", "x-amz-date", "x-amz-content-sha256"):
            if needed not in signed:
                raise Refusal(403, "AccessDenied", f"{needed} must be a signed header")
        for name in signed:
            if self.headers.get(name) is None:
                raise Refusal(403, "AccessDenied", f"signed header {name} is missing")

        req = AWSRequest(method=self.command, url=f"http://{self.headers['Host']}{path}",
                         headers={}, params=params)
        for name in signed:
            for value in self.headers.get_all(name):
                req.headers[name] = value
        req.context["timestamp"] = amz_date
        auth = ExactHeadersAuth(Credentials(access_key, args.secret_key), region, signed)
        canonical = auth.canonical_request(req)
        string_to_sign = auth.string_to_sign(req, canonical)
        expected = auth.signature(string_to_sign, req)
        if not hmac.compare_digest(expected, signature):
            raise Refusal(403, "SignatureDoesNotMatch",
                          "The request signature we calculated does not match the signature you provided. "
                          "Check your key and signing method.",
                          {"StringToSign": string_to_sign, "CanonicalRequest": canonical})

    # --- serving --------------------------------------------------------
    def refuse(self, r, body_unread):
        if body_unread:
            self.close_connection = True
        self.send_response(r.status)
        self.send_header("x-minio-error-code", r.code)
        self.send_header("x-minio-error-desc", r.message)
        if body_unread:
            self.send_header("Connection", "close")
        if self.command == "HEAD":
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        extra = "".join(f"<{k}>{escape(v)}</{k}>" for k, v in r.extra.items())
        body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{r.code}</Code>'
                f"<Message>{escape(r.message)}</Message>{extra}</Error>").encode()
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self):
        if self.server.outage:  # a kept-alive connection goes down with the store
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        length = int(self.headers.get("Content-Length") or 0)
        body_unread = length > 0
        try:
            if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                self.close_connection = True
                raise Refusal(501, "NotImplemented", "chunked request bodies are not supported here")
            body_hash = self.headers.get("X-Amz-Content-SHA256")
            if body_hash is None:
                raise Refusal(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256")
            if body_hash.startswith("STREAMING-"):
                raise Refusal(501, "NotImplemented", "streaming signed payloads are not supported here")
            path, params, query = self.canonical_target()
            self.verify(path, params, body_hash)
            body = None
            content_md5 = self.headers.get("Content-MD5")
            checksum_sha256 = self.headers.get("x-amz-checksum-sha256")
            signed_payload = body_hash != "UNSIGNED-PAYLOAD"
            if (self.server.args.require_checksum and length > 0 and not signed_payload
                    and content_md5 is None and checksum_sha256 is None):
                raise Refusal(400, "InvalidRequest",
                              "This server requires a payload checksum: a signed x-amz-content-sha256, "
                              "Content-MD5 or x-amz-checksum-sha256")
            if signed_payload or content_md5 is not None or checksum_sha256 is not None:
                # Every checksum the request carries is checked before anything is stored.
                body = tempfile.SpooledTemporaryFile(max_size=8 << 20)
                sha256, left = hashlib.sha256(), length
                md5 = hashlib.md5() if content_md5 is not None else None
                while left > 0:
                    chunk = self.rfile.read(min(CHUNK, left))
                    if not chunk:
                        self.close_connection = True
                        return
                    sha256.update(chunk)
                    if md5:
                        md5.update(chunk)
                    body.write(chunk)
                    left -= len(chunk)
                body_unread = False
                body.seek(0)
                if signed_payload and sha256.hexdigest() != body_hash:
                    raise Refusal(400, "XAmzContentSHA256Mismatch",
                                  "The provided 'x-amz-content-sha256' header does not match what was computed.")
                if content_md5 is not None and base64.b64encode(md5.digest()).decode() != content_md5:
                    raise Refusal(400, "BadDigest", "The Content-MD5 you specified did not match what we received.")
                if checksum_sha256 is not None and base64.b64encode(sha256.digest()).decode() != checksum_sha256:
                    raise Refusal(400, "BadDigest",
                                  "The SHA256 you specified did not match the calculated checksum.")
        except Refusal as r:
            self.refuse(r, body_unread)
            return
        self.forward(path + ("?" + query if query else ""), length, body)

    def forward(self, target, length, body):
        up = getattr(self, "_up", None)
        if up is None:
            up = self._up = http.client.HTTPConnection(*self.server.upstream, timeout=600)
        try:
            up.putrequest(self.command, target, skip_host=True, skip_accept_encoding=True)
            up.putheader("Host", self.headers.get("Host", "localhost"))
            up.putheader("Authorization", UPSTREAM_AUTH)
            for k, v in self.headers.items():
                if k.lower() not in HOP_BY_HOP and k.lower() != "content-length":
                    up.putheader(k, v)
            if length or self.command in ("PUT", "POST"):
                up.putheader("Content-Length", str(length))
            up.endheaders()
            left = length
            while left > 0:
                chunk = body.read(min(CHUNK, left)) if body else self.rfile.read(min(CHUNK, left))
                if not chunk:
                    raise ConnectionError("client body ended early")
                up.send(chunk)
                left -= len(chunk)
            resp = up.getresponse()
        except (OSError, http.client.HTTPException):
            self._up = None
            up.close()
            self.close_connection = True
            return
        finally:
            if body:
                body.close()
        self.send_response(resp.status, resp.reason)
        declared = resp.getheader("Content-Length")
        payload = None
        if declared is None and self.command != "HEAD":
            payload = resp.read()
            declared = str(len(payload))
        for k, v in resp.getheaders():
            if k.lower() not in HOP_BY_HOP and k.lower() not in ("content-length", "server", "date"):
                self.send_header(k, v)
        self.send_header("Content-Length", declared or "0")
        self.end_headers()
        if self.command == "HEAD":
            return
        if payload is not None:
            self.wfile.write(payload)
            return
        while True:
            chunk = resp.read(CHUNK)
            if not chunk:
                break
            self.wfile.write(chunk)


class _SpooledObject:
    """A completed multipart upload's content, joined in a temporary file."""

    def __init__(self, parts):
        self.file = tempfile.TemporaryFile()
        self.size = 0
        for value in parts:
            self.file.write(value)
            self.size += len(value)

    def __len__(self):
        return self.size


def stream_multipart_completion():
    """moto joins a multipart upload's parts in memory (several copies of the
    whole object), so a multi-GiB upload ends the server. Join them in a file
    instead and copy that into the object's own spooled buffer."""
    import codecs
    import shutil
    from moto.s3 import models
    from moto.s3.exceptions import EntityTooSmall, InvalidPart, MalformedXML

    def complete(self, body):
        checksums = models.MultipartChecksumBuilder(self.metadata.get("x-amz-checksum-algorithm"),
                                                    self.metadata.get("x-amz-checksum-type"))
        md5s, chosen, last = bytearray(), [], None
        for pn, etag in body:
            part = self.parts.get(pn)
            if part is None or part.etag.replace('"', "") != etag.replace('"', ""):
                raise InvalidPart()
            if last is not None and last.contentsize < models.S3_UPLOAD_PART_MIN_SIZE:
                raise EntityTooSmall()
            md5s.extend(codecs.decode(part.etag.replace('"', ""), "hex"))
            chosen.append(part)
            last = part
        if not chosen:
            raise MalformedXML

        def values():
            for part in chosen:
                value = part.value
                checksums.addPart(value)
                yield value

        joined = _SpooledObject(values())
        return joined, f"{models.md5_hash(bytes(md5s)).hexdigest()}-{len(chosen)}", checksums.build()

    plain_setter = models.FakeKey.value.fset

    def set_value(self, new_value):
        if not isinstance(new_value, _SpooledObject):
            return plain_setter(self, new_value)
        buffer = self._value_buffer
        buffer.seek(0)
        buffer.truncate()
        buffer.rollover()
        new_value.file.seek(0)
        shutil.copyfileobj(new_value.file, buffer, CHUNK)
        new_value.file.close()
        self.contentsize = new_value.size

    models.FakeMultipart.complete = complete
    models.FakeKey.value = models.FakeKey.value.setter(set_value)


def start_moto():
    import logging
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    from moto.server import ThreadedMotoServer
    stream_multipart_completion()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    return server.get_host_and_port()


def self_signed(state_dir):
    cert, key = os.path.join(state_dir, "cert.pem"), os.path.join(state_dir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def watch_owner(pid):
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            os._exit(0)
        except PermissionError:
            pass
        time.sleep(0.3)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", default="127.0.0.1:0")
    p.add_argument("--state-dir", required=True)
    p.add_argument("--access-key", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--region", default="dc1")
    p.add_argument("--bucket", action="append", default=[])
    p.add_argument("--tls", action="store_true")
    p.add_argument("--owner-pid", type=int, default=0)
    p.add_argument("--verbose", action="store_true")
    # Refuse a request body that carries no checksum at all.
    p.add_argument("--require-checksum", action="store_true")
    args = p.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    if args.owner_pid:
        threading.Thread(target=watch_owner, args=(args.owner_pid,), daemon=True).start()

    upstream = start_moto()
    for name in args.bucket:
        c = http.client.HTTPConnection(*upstream, timeout=30)
        c.request("PUT", "/" + quote(name), headers={"Authorization": UPSTREAM_AUTH, "Content-Length": "0"})
        r = c.getresponse()
        r.read()
        if r.status != 200:
            sys.exit(f"s3front: cannot create bucket {name}: {r.status}")
        c.close()

    host, _, port = args.listen.rpartition(":")
    front = Front((host, int(port)), Handler, args, upstream)
    signal.signal(signal.SIGUSR1, lambda *_: setattr(front, "outage", True))
    signal.signal(signal.SIGUSR2, lambda *_: setattr(front, "outage", False))
    scheme = "http"
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*self_signed(args.state_dir))
        front.socket = ctx.wrap_socket(front.socket, server_side=True)
        scheme = "https"
    endpoint = f"{host}:{front.server_address[1]}"
    # Written last and atomically: its presence means "ready".
    tmp = os.path.join(args.state_dir, "endpoint.tmp")
    with open(tmp, "w") as f:
        f.write(f"{endpoint} {scheme}\n")
    os.rename(tmp, os.path.join(args.state_dir, "endpoint"))
    front.serve_forever()


if __name__ == "__main__":
    main()
