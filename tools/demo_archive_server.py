#!/usr/bin/python3
"""Serves one file at one path, in pieces with a pause between them, so a
download's progress can be watched: the demo's stand-in for the runtime's
download origin.

    demo_archive_server.py HOST PORT URL_PATH FILE [PIECES]

Prints "ready" once it listens; answers 404 for any other path.
"""
import http.server
import os
import sys
import time

host, port, url_path, file_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
pieces = int(sys.argv[5]) if len(sys.argv) > 5 else 40


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != url_path:
            self.send_error(404)
            return
        data = open(file_path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/x-xz")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        step = max(1, -(-len(data) // pieces))
        for start in range(0, len(data), step):
            self.wfile.write(data[start:start + step])
            self.wfile.flush()
            time.sleep(0.2)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer((host, port), Handler)
print("ready", flush=True)
server.serve_forever()
