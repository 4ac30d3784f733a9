"""A web server for the http.request.do tests; prints "listening PORT".

GET/POST/... /items/N      200, body "METHOD /items/N length=<Content-Length or none>"
             /status/N     status N, body "status N"
             /redirect/N   302 to /redirect/N-1; /redirect/0 answers 200 "landed"
             /slow         200 "slow" after 300 ms
             /silent       reads the request and never answers
"""
import http.server
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = body.encode()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        length = self.headers.get("Content-Length")
        if length:
            self.rfile.read(int(length))
        parts = self.path.split("/")
        if self.path.startswith("/items/"):
            self.answer(200, "%s %s length=%s" % (self.command, self.path, length or "none"))
        elif self.path.startswith("/status/"):
            code = int(parts[2])
            self.answer(code, "status %d" % code)
        elif self.path.startswith("/redirect/"):
            n = int(parts[2])
            if n == 0:
                self.answer(200, "landed")
            else:
                self.answer(302, "", [("Location", "/redirect/%d" % (n - 1))])
        elif self.path == "/slow":
            time.sleep(0.3)
            self.answer(200, "slow")
        elif self.path == "/silent":
            threading.Event().wait()
        else:
            self.answer(400, "unknown path")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


# Many clients connect at once; a short backlog would drop their SYNs.
http.server.ThreadingHTTPServer.request_queue_size = 128
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("listening %d" % server.server_address[1], flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
server.serve_forever()
