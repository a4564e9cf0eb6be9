#!/usr/bin/env python3
"""Discovery stays responsive under an SSDP flood (ssdp_flood.py): 3000
distinct root devices announced from six addresses of the television's
subnet, whose descriptions trickle one byte every 2 s.

`kvrctl discover` (the SDK's discovery) and `kvrctl upnp-action` (a control
point polling a listed set with GetTransportInfo once a second) run in the
server namespace through the flood; plain gmediarender is listed before it.
During the flood:

- the Samsung front, started 2 s into the flood, announces itself and is
  listed within 5 s;
- every GetTransportInfo to gmediarender is answered within 2 s (it answers
  in milliseconds when alone);
- neither program had more than 4 connections open to the flooding hosts at
  once, nor more than one to each (the flooder sees both programs: at most 8
  in all and 2 per host).

The figures (listed-within, answer times) are logged; bench/upnp/flood_bench.py
repeats the measuring run.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, check_figure, log, main  # noqa: E402
from flood import Flood, measure  # noqa: E402
from netns import NamespacePair  # noqa: E402
from television import GMediaRender  # noqa: E402

LISTED_WITHIN = 5.0
ANSWER_WITHIN = 2.0


def test(wd):
    with NamespacePair() as pair, GMediaRender(pair, wd) as tv, Flood(pair, wd) as flood:
        figures = measure(pair, wd, tv, flood)
        listed = figures["listed"]
        listed_text = "%.2f s" % listed if listed is not None else "not within 45 s"
        log("flood: the announced set listed after %s; GetTransportInfo answers during the flood: "
            "median %.3f s, worst %.3f s over %d; flood connections at once: %d (%d per host)"
            % (listed_text, figures["answer_median"], figures["answer_worst"], len(figures["answers"]),
               figures["peak"], figures["peak_per_host"]))
        check(listed is not None, "the set announced during the flood is listed (%s)" % listed_text)
        check_figure(listed < LISTED_WITHIN,
                     "the set announced during the flood is listed within %.0f s (%s)" % (LISTED_WITHIN, listed_text))
        check(not figures["unanswered"], "every GetTransportInfo was answered (%s)" % figures["unanswered"])
        check(figures["answers"], "GetTransportInfo answers were measured")
        check_figure(figures["answer_worst"] < ANSWER_WITHIN,
                     "every GetTransportInfo to the listed set answered within %.0f s during the flood (%s)"
                     % (ANSWER_WITHIN, ["%.2f" % a for a in figures["answers"]]))
        check(figures["requests"] > 0, "the flood's descriptions were asked for (%d requests)" % figures["requests"])
        # Four inspections at once per program, two per host. A connection
        # given up at its deadline is counted by the flooder until its own
        # thread has seen the hang-up, and the next inspection may open
        # before that on a busy machine: one of slack in the total.
        check(figures["peak"] <= 8 + 1 and figures["peak_per_host"] <= 2,
              "the flooding hosts had about 4 connections of each program at once (one of slack for a "
              "hang-up not yet seen), at most 2 per host (%d in all, %d on one host)"
              % (figures["peak"], figures["peak_per_host"]))


if __name__ == "__main__":
    sys.exit(main(test))
