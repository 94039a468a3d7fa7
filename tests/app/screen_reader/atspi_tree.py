"""Prints the accessibility tree of one application as a screen reader reads it over
AT-SPI: one JSON object a line, parents before their children.

    atspi_tree.py PID

Each line: depth (the application's windows are at 1), role, name, size [width,
height], showing, labelledBy (the names of the elements that label it). Waits up to
30 s for the application to register its windows; exits 1 when it does not."""

import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find_application(pid, seconds):
    desktop = Atspi.get_desktop(0)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == pid and app.get_child_count() > 0:
                return app
        time.sleep(0.1)
    return None


def describe(element, depth):
    extents = element.get_extents(Atspi.CoordType.SCREEN)
    labelled_by = []
    for relation in element.get_relation_set():
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            for i in range(relation.get_n_targets()):
                labelled_by.append(relation.get_target(i).get_name())
    return {
        "depth": depth,
        "role": element.get_role_name(),
        "name": element.get_name(),
        "size": [extents.width, extents.height],
        "showing": element.get_state_set().contains(Atspi.StateType.SHOWING),
        "labelledBy": labelled_by,
    }


def walk(element, depth):
    print(json.dumps(describe(element, depth), ensure_ascii=False), flush=True)
    for i in range(element.get_child_count()):
        child = element.get_child_at_index(i)
        if child is not None:
            walk(child, depth + 1)


def main():
    app = find_application(int(sys.argv[1]), 30)
    if app is None:
        print("the application did not register", file=sys.stderr)
        return 1
    for i in range(app.get_child_count()):
        walk(app.get_child_at_index(i), 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
