"""The table of figures: medians, ratios, goals and whether each is met."""

import statistics
import sys

class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, ours, peer, ratio, goal, met):
        self.rows.append((figure, ours, peer, ratio, goal, met))

    def print(self, title):
        head = ("figure", "Kestrum", "peer", "ratio", "goal", "met")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(len(head))]
        line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
        print(title)
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))
        sys.stdout.flush()


def med(values):
    return statistics.median(values)


def ms(v):
    return f"{v:.2f} ms" if v < 100 else f"{v:.0f} ms"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def verdict(ok):
    return "yes" if ok else "NO"


def alternate(rnd, ours, peer):
    """Runs both sides of one round; even rounds start with ours."""
    if rnd % 2 == 0:
        a = ours()
        b = peer()
    else:
        b = peer()
        a = ours()
    return a, b


