"""Mail servers for the SMTP sender's tests, on 127.0.0.1 only.

Usage: recording_smtpd.py <out_dir> <cert.pem> <key.pem> <user> <password>

Starts five listeners on free ports: "plain" (no TLS, AUTH allowed in clear),
"noauth" (no TLS, no AUTH), "loginonly" (as plain, AUTH LOGIN only), "starttls" (offers STARTTLS, AUTH only after it)
and "implicit" (TLS from the first byte). Every command a listener sees is
appended to <out_dir>/<listener>.events; each accepted message is written to
<out_dir>/<listener>.<n>.eml (the DATA bytes as received) with its envelope in
<out_dir>/<listener>.<n>.env. When all listen, <out_dir>/ports holds one
"<listener> <port>" line each. Runs until killed.

While <out_dir>/<listener>.hold exists, a message's DATA is held (the event
"DATA held" logged first) until the file is gone, so a test can act while
the client is in its session; when <out_dir>/<listener>.refuse exists then,
the message is refused with 554 and the file removed.
"""

import asyncio
import os
import random
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

OUT_DIR, CERT, KEY, USER, PASSWORD = sys.argv[1:6]


def free_port():
    # Below the range outgoing connections draw from, so that no other test
    # process's connection takes the port before the listener binds it.
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        high = int(f.read().split()[0]) - 1
    for _ in range(2000):
        port = random.randint(10000, high)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def over_tls(server):
    return server.transport is not None and server.transport.get_extra_info("ssl_object") is not None


def log_event(name, text):
    with open(os.path.join(OUT_DIR, name + ".events"), "a", encoding="utf-8") as f:
        f.write(text + "\n")


class Recorder:
    def __init__(self, name):
        self.name = name
        self.count = 0
        self.lock = threading.Lock()

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        log_event(self.name, "EHLO %s tls=%s" % (hostname, over_tls(server)))
        session.host_name = hostname
        return responses

    def handle_STARTTLS(self, server, session, envelope):
        log_event(self.name, "STARTTLS")
        return True

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        log_event(self.name, "MAIL %s tls=%s" % (address, over_tls(server)))
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        log_event(self.name, "RCPT %s" % address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        hold = os.path.join(OUT_DIR, self.name + ".hold")
        if os.path.exists(hold):
            log_event(self.name, "DATA held")
            for _ in range(3000):
                if not os.path.exists(hold):
                    break
                await asyncio.sleep(0.01)
            refuse = os.path.join(OUT_DIR, self.name + ".refuse")
            if os.path.exists(refuse):
                os.remove(refuse)
                log_event(self.name, "DATA refused")
                return "554 Refused by the test"
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(OUT_DIR, "%s.%d" % (self.name, n))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w", encoding="utf-8") as f:
            f.write("from %s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                f.write("to %s\n" % rcpt)
            f.write("tls %s\n" % (over_tls(server)))
            f.write("auth %s\n" % (session.auth_data.login.decode() if session.authenticated else ""))
        os.rename(base + ".eml.tmp", base + ".eml")
        log_event(self.name, "DATA %d" % n)
        return "250 Message accepted"


def make_authenticator(name):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == USER.encode()
              and auth_data.password == PASSWORD.encode())
        log_event(name, "AUTH %s tls=%s ok=%s" % (mechanism, over_tls(server), ok))
        return AuthResult(success=ok, handled=False, auth_data=auth_data)
    return authenticate


def main():
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(CERT, KEY)
    listeners = {
        "plain": dict(authenticator=make_authenticator("plain"), auth_require_tls=False),
        "noauth": dict(),
        "loginonly": dict(authenticator=make_authenticator("loginonly"), auth_require_tls=False,
                          auth_exclude_mechanism=["PLAIN"]),
        "starttls": dict(authenticator=make_authenticator("starttls"), tls_context=context,
                         require_starttls=True),
        # The whole session is TLS; aiosmtpd only counts STARTTLS as TLS for AUTH.
        "implicit": dict(authenticator=make_authenticator("implicit"), ssl_context=context,
                         auth_require_tls=False),
    }
    controllers = []
    lines = []
    for name, extra in listeners.items():
        port = free_port()
        controller = Controller(Recorder(name), hostname="127.0.0.1", port=port,
                                server_hostname="127.0.0.1", ready_timeout=10, **extra)
        controller.start()
        controllers.append(controller)
        lines.append("%s %d\n" % (name, port))
    with open(os.path.join(OUT_DIR, "ports.tmp"), "w") as f:
        f.writelines(lines)
    os.rename(os.path.join(OUT_DIR, "ports.tmp"), os.path.join(OUT_DIR, "ports"))
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    for controller in controllers:
        controller.stop()


if __name__ == "__main__":
    main()
