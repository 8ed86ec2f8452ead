#!/usr/bin/python3
"""Reads Prometheus text exposition from stdin with the prometheus_client
parser (Debian's python3-prometheus-client) and prints one JSON object per
sample: {"family", "type", "name", "labels", "value"}. Exits 1 with the
parser's message when the text does not parse, or when a family has no
HELP text or TYPE."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families

text = sys.stdin.read()
try:
    for family in text_string_to_metric_families(text):
        if not family.documentation or family.type == "unknown":
            raise ValueError("family without HELP or TYPE: " + family.name)
        for s in family.samples:
            value = s.value
            if math.isinf(value):
                value = "+Inf" if value > 0 else "-Inf"
            print(json.dumps({"family": family.name, "type": family.type, "name": s.name,
                              "labels": s.labels, "value": value}, ensure_ascii=False))
except Exception as e:  # the parser raises ValueError and others for bad text
    print("parse error: %s" % e, file=sys.stderr)
    sys.exit(1)
