"""Helpers for log and mail texts."""


def banner(title, width=80):
    """The title centred in a frame at least `width` characters wide."""
    lines = str(title).splitlines() or [""]
    inner = max([width - 4] + [len(line) for line in lines])
    edge = "+" + "-" * (inner + 2) + "+"
    return "\n".join([edge] + ["| " + line.center(inner) + " |" for line in lines] + [edge])
