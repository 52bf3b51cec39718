#!/usr/bin/python3
"""OAuth 2.0 endpoints for the tests, on 127.0.0.1.

Serves, over HTTPS with the given certificate (or plain HTTP with --plain):

  POST /token       the token endpoint (RFC 6749): the client-credentials,
                    refresh-token and authorization-code grants, the last one
                    checked against its PKCE challenge (RFC 7636, S256), and
                    the device-code grant (RFC 8628);
  POST /devicecode  the device authorization endpoint (RFC 8628);
  GET  /authorize   the authorization endpoint: checks the request and
                    redirects to its loopback redirect_uri with a code and the
                    state, or with --authorize-error.

Prints "READY <port>" on standard output once it answers, then serves until
it is terminated. Every request is appended to the --log file as one JSON
line: method, path, query, headers (names in lower case), raw body, form
fields, the time (monotonic seconds), the answer given and the tokens issued.

The token endpoint's answers can be scripted with --answers, a comma-separated
list used by the token requests in turn (an entry ending in "*" is used for
every request from then on); once it is used up, requests are served:

  ok                  served as usual
  pending, slow_down, access_denied, expired_token
                      400 with that RFC 8628 error
  invalid_grant       400 invalid_grant
  invalid_grant_echo  400 invalid_grant whose description quotes the client
                      secret and the refresh token received, clear, base64
                      and percent-encoded
  invalid_grant_echo_cut
                      400 invalid_grant whose description quotes the client
                      secret from its 390th character, across the cut of a
                      long text at 400
  500                 500 with a JSON server_error
  html400             400 with an HTML body
  garbage             200 with a body that is not JSON
  no_token            200 with a JSON object without access_token
  silent              the request is read and never answered
"""

import argparse
import base64
import hashlib
import json
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ERRORS = {
    "pending": (400, "authorization_pending", "The user has not yet completed authorization"),
    "slow_down": (400, "slow_down", "Polling too often"),
    "access_denied": (400, "access_denied", "The user refused the authorization"),
    "expired_token": (400, "expired_token", "The device code has expired"),
    "invalid_grant": (400, "invalid_grant", "Token has been expired or revoked."),
}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class State:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.answers = [a for a in options.answers.split(",") if a] if options.answers else []
        self.refresh_tokens = set(options.refresh_token)
        self.codes = {}
        self.devices = {}
        self.issued = 0
        self.stop = threading.Event()

    def next_answer(self):
        with self.lock:
            if not self.answers:
                return "ok"
            answer = self.answers[0]
            if answer.endswith("*"):
                return answer[:-1]
            self.answers.pop(0)
            return answer

    def log(self, entry):
        with self.lock, open(self.options.log, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def new_access_token(self):
        with self.lock:
            self.issued += 1
            fixed = self.options.access_token
            if fixed:
                return fixed[min(self.issued, len(fixed)) - 1]
            return "at-%d-%s" % (self.issued, secrets.token_hex(12))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TokenEndpoint/1"

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        if hasattr(self.request, "do_handshake"):
            self.request.settimeout(30)
            self.request.do_handshake()
            self.request.settimeout(None)

    @property
    def state(self):
        return self.server.state

    def entry(self, body=b""):
        url = urllib.parse.urlsplit(self.path)
        text = body.decode("utf-8", "replace")
        return {
            "method": self.command,
            "path": url.path,
            "query": dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True)),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": text,
            "form": dict(urllib.parse.parse_qsl(text, keep_blank_values=True)),
            "time": time.monotonic(),
        }

    def send(self, status, payload, content_type="application/json", headers=()):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def refuse(self, entry, status, code, description):
        entry["answer"] = code
        self.state.log(entry)
        self.send(status, {"error": code, "error_description": description})

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        entry = self.entry()
        if entry["path"] == "/authorize":
            self.authorize(entry)
        else:
            entry["answer"] = "404"
            self.state.log(entry)
            self.send(404, b"not found", "text/plain")

    def do_POST(self):
        entry = self.entry(self.read_body())
        if entry["path"] == "/token":
            self.token(entry)
        elif entry["path"] == "/devicecode":
            self.device_authorization(entry)
        else:
            entry["answer"] = "404"
            self.state.log(entry)
            self.send(404, b"not found", "text/plain")

    def client_problem(self, form):
        options = self.state.options
        if form.get("client_id") != options.client_id:
            return "unknown client_id"
        if options.client_secret is not None and form.get("client_secret") != options.client_secret:
            return "wrong or missing client_secret"
        return None

    def authorize(self, entry):
        options = self.state.options
        query = entry["query"]
        redirect = query.get("redirect_uri", "")
        problems = []
        if query.get("response_type") != "code":
            problems.append("response_type is not code")
        if query.get("client_id") != options.client_id:
            problems.append("unknown client_id")
        if not (redirect.startswith("http://127.0.0.1:") or redirect.startswith("http://localhost:")):
            problems.append("redirect_uri is not a loopback URI with a port")
        if query.get("code_challenge_method") != "S256":
            problems.append("code_challenge_method is not S256")
        if len(query.get("code_challenge", "")) != 43:
            problems.append("code_challenge is not a SHA-256 in base64url")
        if not query.get("state"):
            problems.append("no state")
        if problems:
            entry["answer"] = "; ".join(problems)
            self.state.log(entry)
            self.send(400, ("bad authorization request: %s" % entry["answer"]).encode(), "text/plain")
            return
        if options.authorize_error:
            parameters = {"error": options.authorize_error, "state": query["state"]}
            entry["answer"] = options.authorize_error
        else:
            code = "ac-" + secrets.token_urlsafe(16)
            with self.state.lock:
                self.state.codes[code] = {"challenge": query["code_challenge"], "redirect_uri": redirect,
                                          "client_id": query["client_id"]}
            parameters = {"code": code, "state": query["state"]}
            entry["answer"] = "code"
        separator = "&" if "?" in redirect else "?"
        location = redirect + separator + urllib.parse.urlencode(parameters)
        self.state.log(entry)
        self.send(302, b"", "text/plain", [("Location", location)])

    def device_authorization(self, entry):
        options = self.state.options
        form = entry["form"]
        if form.get("client_id") != options.client_id:
            self.refuse(entry, 401, "invalid_client", "unknown client_id")
            return
        device_code = "dc-" + secrets.token_urlsafe(16)
        with self.state.lock:
            self.state.devices[device_code] = time.monotonic() + options.device_expires
        entry["answer"] = "device"
        self.state.log(entry)
        port = self.server.server_address[1]
        scheme = "http" if options.plain else "https"
        self.send(200, {
            "device_code": device_code,
            "user_code": "WDJB-MJHT",
            "verification_uri": "%s://127.0.0.1:%d/device" % (scheme, port),
            "expires_in": options.device_expires,
            "interval": options.device_interval,
        })

    def token(self, entry):
        options = self.state.options
        form = entry["form"]
        answer = self.state.next_answer()
        if answer == "silent":
            entry["answer"] = "silent"
            self.state.log(entry)
            self.state.stop.wait(600)
            return
        if answer in ERRORS:
            status, code, description = ERRORS[answer]
            self.refuse(entry, status, code, description)
            return
        if answer == "invalid_grant_echo":
            quoted = []
            for value in (form.get("client_secret"), form.get("refresh_token")):
                if value:
                    quoted += [value, base64.b64encode(value.encode()).decode(), urllib.parse.quote(value, safe="")]
            self.refuse(entry, 400, "invalid_grant", "refused: " + " ".join(quoted))
            return
        if answer == "invalid_grant_echo_cut":
            description = "refused ".ljust(390, "x") + form.get("client_secret", "") + " is not valid"
            self.refuse(entry, 400, "invalid_grant", description)
            return
        if answer == "500":
            self.refuse(entry, 500, "server_error", "internal error")
            return
        if answer in ("html400", "garbage", "no_token"):
            entry["answer"] = answer
            self.state.log(entry)
            if answer == "html400":
                self.send(400, b"<html><body>Bad Request</body></html>", "text/html")
            elif answer == "garbage":
                self.send(200, b"<html><body>Sign in</body></html>", "text/html")
            else:
                self.send(200, {"token_type": "Bearer", "expires_in": options.expires_in})
            return
        if answer != "ok":
            self.refuse(entry, 500, "server_error", "unknown scripted answer %s" % answer)
            return

        if "authorization" in entry["headers"]:
            self.refuse(entry, 400, "invalid_request", "client authentication belongs in the body")
            return
        if not entry["headers"].get("content-type", "").startswith("application/x-www-form-urlencoded"):
            self.refuse(entry, 400, "invalid_request", "not a form")
            return
        problem = self.client_problem(form)
        if problem:
            self.refuse(entry, 401, "invalid_client", problem)
            return

        grant = form.get("grant_type")
        refresh = None
        if grant == "client_credentials":
            pass
        elif grant == "refresh_token":
            with self.state.lock:
                known = form.get("refresh_token") in self.state.refresh_tokens
                if known and options.rotate:
                    self.state.refresh_tokens.discard(form["refresh_token"])
                    refresh = "rt-" + secrets.token_urlsafe(24)
                    self.state.refresh_tokens.add(refresh)
            if not known:
                self.refuse(entry, 400, "invalid_grant", "unknown refresh token")
                return
        elif grant == "authorization_code":
            with self.state.lock:
                code = self.state.codes.pop(form.get("code", ""), None)
            if code is None:
                self.refuse(entry, 400, "invalid_grant", "unknown or used code")
                return
            if form.get("redirect_uri") != code["redirect_uri"]:
                self.refuse(entry, 400, "invalid_grant", "redirect_uri differs from the authorization request")
                return
            verifier = form.get("code_verifier", "")
            if not 43 <= len(verifier) <= 128 or b64url(hashlib.sha256(verifier.encode()).digest()) != code["challenge"]:
                self.refuse(entry, 400, "invalid_grant", "code_verifier does not match the code_challenge")
                return
            refresh = self.issue_refresh_token()
        elif grant == "urn:ietf:params:oauth:grant-type:device_code":
            with self.state.lock:
                expiry = self.state.devices.get(form.get("device_code", ""))
            if expiry is None:
                self.refuse(entry, 400, "invalid_grant", "unknown device code")
                return
            if time.monotonic() > expiry:
                self.refuse(entry, 400, "expired_token", "The device code has expired")
                return
            refresh = self.issue_refresh_token()
        else:
            self.refuse(entry, 400, "unsupported_grant_type", "grant %s" % grant)
            return

        access = self.state.new_access_token()
        payload = {"access_token": access, "token_type": "Bearer"}
        if options.expires_in >= 0:
            payload["expires_in"] = options.expires_in
        if refresh:
            payload["refresh_token"] = refresh
        entry["answer"] = "token"
        entry["issued"] = {"access_token": access, "refresh_token": refresh}
        self.state.log(entry)
        self.send(200, payload)

    def issue_refresh_token(self):
        refresh = self.state.options.issue_refresh_token or "rt-" + secrets.token_urlsafe(24)
        with self.state.lock:
            self.state.refresh_tokens.add(refresh)
        return refresh


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gives up (a time-out, an untrusted certificate) is
        # part of the tests, not a fault of the endpoint.
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--log", required=True, help="file the requests are appended to")
    parser.add_argument("--cert", help="server certificate (PEM)")
    parser.add_argument("--key", help="server key (PEM)")
    parser.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    parser.add_argument("--client-id", default="quillpost-client")
    parser.add_argument("--client-secret", help="the secret every token request must carry")
    parser.add_argument("--refresh-token", action="append", default=[], help="a refresh token the endpoint knows")
    parser.add_argument("--issue-refresh-token", help="the refresh token the code and device grants issue")
    parser.add_argument("--rotate", action="store_true", help="each refresh replaces the refresh token")
    parser.add_argument("--expires-in", type=int, default=3600, help="lifetime of the access tokens (-1: not given)")
    parser.add_argument("--access-token", action="append", default=[],
                        help="the access token issued, instead of a random one; given several times, the tokens "
                             "issued in turn, the last one from then on")
    parser.add_argument("--answers", default="", help="scripted answers of the token endpoint")
    parser.add_argument("--device-interval", type=int, default=1)
    parser.add_argument("--device-expires", type=int, default=600)
    parser.add_argument("--authorize-error", help="the authorization endpoint redirects with this error")
    options = parser.parse_args()
    if not options.plain and not (options.cert and options.key):
        parser.error("--cert and --key are needed without --plain")

    server = Server(("127.0.0.1", 0), Handler)
    server.state = State(options)
    if not options.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        # The handshake happens in each request's thread: a client that never
        # completes it must not hold up the others.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    open(options.log, "a").close()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    print("READY %d" % server.server_address[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
