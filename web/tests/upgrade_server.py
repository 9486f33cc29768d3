"""An upgrade server for the web tests: answers the unit's POSTed request
with the image (and its signature) that the test put in a folder, or
"204 No Content" when the folder holds none, and records every request it
got as one line of tab-separated fields: method, path, content type, body,
and the description the body's "request" field carries, decoded as the
server decodes it ("" when it has none).
    upgrade_server.py PORT_FILE FOLDER RECORD"""
import base64
import binascii
import os
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs

UPGRADE_PATH = "/cgi-bin/mirel/upgrade2.cgi/firmware"
port_file, folder, record = sys.argv[1:4]
files = {UPGRADE_PATH: "firmware", UPGRADE_PATH + ".sig": "firmware.sig"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def note(self, body):
        text = body.decode("latin-1")
        try:
            fields = parse_qs(text, strict_parsing=True)
            description = base64.b64decode(fields["request"][0], validate=True).decode("latin-1")
        except (ValueError, KeyError, binascii.Error):
            description = ""
        line = "\t".join((self.command, self.path, self.headers.get("Content-Type", ""), text, description))
        with open(record, "a") as out:
            out.write(line.replace("\n", " ") + "\n")

    def answer(self, status, data=b""):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.note(body)
        name = files.get(self.path)
        if name is None:
            self.answer(404)
            return
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            self.answer(204)
            return
        with open(path, "rb") as f:
            self.answer(200, f.read())

    def do_GET(self):
        self.note(b"")
        self.answer(404)

    def log_message(self, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".new", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".new", port_file)
server.serve_forever()
