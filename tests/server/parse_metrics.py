#!/usr/bin/env python3
"""Reads the service's /metrics with the Prometheus client library's text
parser and prints each sample as `name{label="value",...} number`, labels
sorted, one a line; families as `family <name> <type>`. Exits 1 when the
text does not parse."""

import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    with urllib.request.urlopen(sys.argv[1], timeout=10) as response:
        text = response.read().decode("utf-8")
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser raises ValueError and friends
        print(f"parse error: {error}", file=sys.stderr)
        return 1
    for family in families:
        print(f"family {family.name} {family.type}")
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            print(f"{sample.name}{{{labels}}} {sample.value:g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
