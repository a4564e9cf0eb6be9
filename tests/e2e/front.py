"""A maker's television in front of gmediarender.

    with GMediaRender(pair, wd) as tv, Front(pair, wd, tv, maker="samsung") as set:
        set.description_url      # http://<tv addr>:52235/dmr/SamsungMRDesc.xml
        set.uuid                 # its own UDN (without "uuid:")
        set.requests()           # what reached it: dicts, one per request
        set.signal(signal.SIGSTOP)

`Front` runs front_server.py in the TV namespace: it serves gmediarender's
description with the maker's manufacturer, model name, port and path and its
own UDN, answers M-SEARCH itself (announcing ssdp:alive at start and ssdp:byebye
on SIGINT/SIGTERM), and relays SOAP and every other request to gmediarender.

Makers: "samsung" ("Samsung Electronics", UE46F6400, port 52235,
/dmr/SamsungMRDesc.xml) and "lg" ("LG Electronics", "LG TV", port 37904,
/MediaRenderer1.xml). Switches: answer_ssdp=False (found only by a port scan),
fault_play=701 (Play answers that UPnP fault, with fault_description as its
text when given), hold_play=True (Play gets no answer at all, the connection
stays open: a set that froze on it), max_age (SSDP CACHE-CONTROL,
for expiry tests), answer_delay (seconds before an M-SEARCH answer),
answer_only=[ST, ...] (answer only those search targets, and announce nothing),
port (another port than the maker's, e.g. one the port scan does not probe).
The request log records the method, path, SOAPACTION, User-Agent and body of
each HTTP request, and the ST and User-Agent of each M-SEARCH, each with the
wall-clock time ("wall", seconds since the epoch) it reached the front.
"""

import os
import subprocess
import sys

from harness import Failure, log, read_json_lines, Started, terminate, wait_until

MAKERS = {
    "samsung": dict(manufacturer="Samsung Electronics", model="UE46F6400", port=52235,
                    path="/dmr/SamsungMRDesc.xml", uuid="7b4f0e2a-5d1c-4c3e-8a9b-52235f00d001",
                    name="[TV] Skyvane E2E Samsung"),
    "lg": dict(manufacturer="LG Electronics", model="LG TV", port=37904,
               path="/MediaRenderer1.xml", uuid="3c9d6a10-8e2f-4b7a-9c1d-37904f00d002",
               name="Skyvane E2E LG"),
}


class Front(Started):
    def __init__(self, pair, wd, tv, maker="samsung", answer_ssdp=True, fault_play=None,
                 max_age=1800, answer_delay=0.0, answer_only=(), port=None, fault_description=None,
                 hold_play=False):
        if maker not in MAKERS:
            raise ValueError("unknown maker %r" % maker)
        self.pair, self.wd, self.tv = pair, wd, tv
        self.maker = dict(MAKERS[maker])
        if port:
            self.maker["port"] = port
        self.answer_only = list(answer_only)
        self.answer_ssdp = answer_ssdp
        self.fault_play = fault_play
        self.fault_description = fault_description
        self.hold_play = hold_play
        self.max_age = max_age
        self.answer_delay = answer_delay
        self.uuid = self.maker["uuid"]
        self.description_url = "http://%s:%d%s" % (pair.tv_addr, self.maker["port"], self.maker["path"])
        self.log_path = wd.file("front-%s-requests.jsonl" % maker)
        self.proc = None

    def start(self, timeout=10.0):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "front_server.py")
        argv = [sys.executable, script, "--backend", self.tv.description_url,
                "--address", self.pair.tv_addr, "--port", str(self.maker["port"]),
                "--path", self.maker["path"], "--uuid", self.uuid,
                "--manufacturer", self.maker["manufacturer"], "--model", self.maker["model"],
                "--friendly-name", self.maker["name"], "--max-age", str(self.max_age),
                "--answer-delay", str(self.answer_delay), "--log", self.log_path]
        if not self.answer_ssdp:
            argv.append("--no-ssdp")
        for st in self.answer_only:
            argv += ["--answer-only", st]
        if self.fault_play:
            argv += ["--fault-play", str(self.fault_play)]
        if self.fault_description is not None:
            argv += ["--fault-description", self.fault_description]
        if self.hold_play:
            argv.append("--hold-play")
        self._out = open(self.wd.file("front-%s.log" % self.maker["model"].replace(" ", "_")), "ab")
        self.proc = self.pair.popen(self.pair.tv, argv, stdout=subprocess.PIPE, stderr=self._out)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("READY"):
            self.stop()
            raise Failure("the front did not start: %r" % line)
        log("front (%s %s) at %s, SSDP %s" % (self.maker["manufacturer"], self.maker["model"],
                                              self.description_url, "on" if self.answer_ssdp else "off"))
        return self

    def signal(self, sig):
        self.proc.send_signal(sig)

    def requests(self):
        return read_json_lines(self.log_path)

    def soap_requests(self, action, since=0.0):
        """The requests of one SOAP action that reached the set at or after
        `since` (time.time())."""
        return [r for r in self.requests()
                if r.get("method") == "POST" and r.get("soapaction", "").strip('"').endswith("#" + action)
                and r.get("time", 0) >= since]

    def soap_bodies(self, action):
        return [r["body"] for r in self.requests()
                if r.get("method") == "POST" and r.get("soapaction", "").strip('"').endswith("#" + action)]

    def stop(self):
        if self.proc is None:
            return
        try:
            os.kill(self.proc.pid, 18)  # SIGCONT, in case a test left it stopped
        except ProcessLookupError:
            pass
        terminate(self.proc, "front")
        self._out.close()
        self.proc = None

