#!/usr/bin/python3
"""The desktop program as assistive technology sees it: reads the running program's
accessibility tree over AT-SPI and checks the name, role and relations of every control of the
three dialogs, the progress bar's value and the error line's description, and does a whole
update by keyboard alone (keys synthesised through AT-SPI), with the About box reached by
Shift+F10 and by the menu key.

    accessibility_test.py VELFLASH VELFLASH_CLI MAKE_SAMPLES WORK_FOLDER

Run by run_accessibility_test.sh, on a display and a session bus of the test's own.
"""
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

TIMEOUT = 30

failures = []

# What assistive technology was told got the focus, newest last: popup menus are not children of
# the application in the tree, so a screen reader follows them through these events.
focus_events = []


def on_focus(event):
    if event.detail1:
        try:
            focus_events.append((event.source.name, event.source.getRole()))
        except Exception:
            pass


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)
    return condition


def wait_for(what, probe, timeout=TIMEOUT):
    """Polls probe until it returns something true; returns it, or fails the test."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        while GLib.MainContext.default().iteration(False):
            pass
        try:
            value = probe()
        except Exception:  # an object that went away while it was read
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + what + "\n" + "\n".join(failures))


# Keys, as X key symbols, synthesised through the accessibility registry (XTest underneath).
KEYS = {"Tab": 0xFF09, "Return": 0xFF0D, "space": 0x20, "Escape": 0xFF1B, "F10": 0xFFC7, "Menu": 0xFF67,
        "Up": 0xFF52, "Down": 0xFF54}
SHIFT_MASK = 1


def press(name):
    pyatspi.Registry.generateKeyboardEvent(KEYS[name], None, pyatspi.KEY_SYM)
    time.sleep(0.15)


def press_shift(name):
    pyatspi.Registry.generateKeyboardEvent(SHIFT_MASK, None, pyatspi.KEY_LOCKMODIFIERS)
    pyatspi.Registry.generateKeyboardEvent(KEYS[name], None, pyatspi.KEY_SYM)
    pyatspi.Registry.generateKeyboardEvent(SHIFT_MASK, None, pyatspi.KEY_UNLOCKMODIFIERS)
    time.sleep(0.15)


def type_text(text):
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
    time.sleep(0.15)


def application(name):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            return app
    return None


def children(accessible):
    return [child for child in accessible if child is not None]


def window(app, name):
    """The showing top-level window of the program with this name."""
    for child in children(app):
        if child.name == name and child.getState().contains(pyatspi.STATE_SHOWING):
            return child
    return None


def window_with_role(app, role):
    for child in children(app):
        if child.getRole() == role and child.getState().contains(pyatspi.STATE_SHOWING):
            return child
    return None


def by_name(parent, name, role=None):
    for child in children(parent):
        if child.name == name and (role is None or child.getRole() == role):
            return child
    return None


def focused(parent):
    for child in children(parent):
        if child.getState().contains(pyatspi.STATE_FOCUSED):
            return child
    return None


def enabled(accessible):
    return accessible.getState().contains(pyatspi.STATE_ENABLED)


def targets(accessible, relation):
    found = []
    for rel in accessible.getRelationSet():
        if rel.getRelationType() == relation:
            found += [rel.getTarget(i) for i in range(rel.getNTargets())]
    return found


def text_of(accessible):
    text = accessible.queryText()
    return text.getText(0, text.characterCount)


def check_controls(dialog, expected):
    """expected: (name, role) of every control, in the order the window holds them."""
    got = [(child.name, child.getRole()) for child in children(dialog)]
    want = [(name, role) for name, role in expected]
    check(got == want, "%s: controls %s, expected %s" % (dialog.name, got, want))
    for child in children(dialog):
        check(child.name != "", "%s: a %s without a name" % (dialog.name, child.getRoleName()))


def check_labelled(dialog, label_name, control_role):
    label = by_name(dialog, label_name, pyatspi.ROLE_LABEL)
    controls = [c for c in children(dialog) if c.getRole() == control_role]
    if not check(label is not None and len(controls) == 1, "%s: label %r and its control" % (dialog.name, label_name)):
        return
    control = controls[0]
    check(control.name == label_name, "%s: the %s is named %r, not by its label %r"
          % (dialog.name, control.getRoleName(), control.name, label_name))
    labelled_by = targets(control, pyatspi.RELATION_LABELLED_BY)
    check([t.name for t in labelled_by] == [label_name],
          "%s: the %s is labelled by %s" % (dialog.name, control.getRoleName(), [t.name for t in labelled_by]))
    label_for = targets(label, pyatspi.RELATION_LABEL_FOR)
    check(len(label_for) == 1 and label_for[0].getRole() == control_role,
          "%s: %r labels %s" % (dialog.name, label_name, [t.getRoleName() for t in label_for]))


def check_about(app, main, open_menu, how):
    del focus_events[:]
    open_menu()
    # The last entry is About: Up from the menu's start wraps round to it, and the screen reader
    # is told that it has the focus.
    press("Up")
    wait_for("About VelFlash... focused in the window menu after " + how,
             lambda: ("About VelFlash...", pyatspi.ROLE_MENU_ITEM) in focus_events)
    press("Return")
    about = wait_for("the About box after " + how, lambda: window(app, "About VelFlash"))
    check_controls(about, [("VelFlash icon", pyatspi.ROLE_IMAGE), ("VelFlash Version 1.0", pyatspi.ROLE_LABEL),
                           ("OK", pyatspi.ROLE_PUSH_BUTTON)])
    check(about.getRole() == pyatspi.ROLE_DIALOG, "the About box is a dialog")
    wait_for("OK focused in the About box", lambda: (focused(about) or main).name == "OK")
    press("Return")
    wait_for("the About box closed", lambda: window(app, "About VelFlash") is None)
    wait_for("the main dialog active again", lambda: focused(main) is not None)


def main():
    velflash, cli, make_samples, work = sys.argv[1:5]
    samples = os.path.join(work, "samples")
    os.makedirs(samples)
    subprocess.run([make_samples, samples], check=True, stdout=subprocess.DEVNULL)
    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    program = subprocess.Popen([velflash], cwd=samples)
    try:
        app = wait_for("the program on the accessibility bus", lambda: application("velflash"))
        main_dlg = wait_for("the main dialog", lambda: window(app, "USB Flash (simulated adapter)"))
        run(app, main_dlg, cli, samples)
        status = program.wait(timeout=TIMEOUT)
        check(status == 0, "velflash ended with status %d" % status)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    info = subprocess.run([cli, "info", "--json"], capture_output=True, text=True, env=os.environ)
    check('"version":"1.1"' in info.stdout.replace(" ", ""), "the adapter runs 1.1 after the update: " + info.stdout)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("accessibility: every check passed")
    return 0


def run(app, main_dlg, cli, samples):
    # The main dialog: every control named, with its role; the field labelled by its label.
    check(main_dlg.getRole() == pyatspi.ROLE_DIALOG or main_dlg.getRole() == pyatspi.ROLE_FRAME,
          "the main dialog's role is %s" % main_dlg.getRoleName())
    explanation = [c.name for c in children(main_dlg) if c.name.startswith("This utility updates")]
    check_controls(main_dlg, [
        ("Image File Name:", pyatspi.ROLE_LABEL),
        ("USB Broadband Receiver Flash Update Utility", pyatspi.ROLE_LABEL),
        ("Image File Name:", pyatspi.ROLE_TEXT),
        ("Browse for an image file", pyatspi.ROLE_PUSH_BUTTON),
        ("Update Flash", pyatspi.ROLE_PUSH_BUTTON),
        ("Close", pyatspi.ROLE_PUSH_BUTTON),
        (explanation[0] if explanation else "This utility updates ...", pyatspi.ROLE_LABEL),
    ])
    check_labelled(main_dlg, "Image File Name:", pyatspi.ROLE_TEXT)
    field = by_name(main_dlg, "Image File Name:", pyatspi.ROLE_TEXT)
    update = by_name(main_dlg, "Update Flash")
    check(not enabled(update), "Update Flash is disabled while the field is empty")

    # Focus starts in the field and Tab follows the layout: field, browse, Close (Update Flash
    # is disabled), and round again.
    wait_for("focus in the file-name field", lambda: focused(main_dlg) == field)
    order = []
    for _ in range(3):
        press("Tab")
        order.append(wait_for("focus after Tab", lambda: focused(main_dlg)).name)
    check(order == ["Browse for an image file", "Close", "Image File Name:"], "Tab order %s" % order)

    # The window menu by keyboard: Shift+F10, then the menu key.
    check_about(app, main_dlg, lambda: press_shift("F10"), "Shift+F10")
    check_about(app, main_dlg, lambda: press("Menu"), "the menu key")

    # A whole update by keyboard: type the file name, Tab to Update Flash, Space.
    wait_for("focus in the file-name field", lambda: focused(main_dlg) == field)
    type_text("firmware-1.1.efi")
    wait_for("the typed name in the field", lambda: text_of(field) == "firmware-1.1.efi")
    wait_for("Update Flash enabled", lambda: enabled(update))
    press("Tab")
    press("Tab")
    wait_for("focus on Update Flash", lambda: focused(main_dlg) == update)
    press("space")

    progress = wait_for("the progress dialog", lambda: window(app, "Flash Update"))
    check_controls(progress, [
        ("OK", pyatspi.ROLE_PUSH_BUTTON),
        ("Cancel", pyatspi.ROLE_PUSH_BUTTON),
        ("Status:", pyatspi.ROLE_LABEL),
        ("Status:", pyatspi.ROLE_TEXT),
        ("Progress:", pyatspi.ROLE_PROGRESS_BAR),
        ("Progress:", pyatspi.ROLE_LABEL),
    ])
    check_labelled(progress, "Status:", pyatspi.ROLE_TEXT)
    check_labelled(progress, "Progress:", pyatspi.ROLE_PROGRESS_BAR)
    ok = by_name(progress, "OK")
    bar = by_name(progress, "Progress:", pyatspi.ROLE_PROGRESS_BAR)
    status = by_name(progress, "Status:", pyatspi.ROLE_TEXT)
    value = bar.queryValue()
    check(value.minimumValue == 0 and value.maximumValue == 100,
          "the progress bar's range is %s..%s" % (value.minimumValue, value.maximumValue))
    # Success: OK enabled and focused, the bar at 100 and the status line normal.
    wait_for("OK enabled and focused after the update", lambda: enabled(ok) and focused(progress) == ok)
    wait_for("the progress bar's value at 100", lambda: bar.queryValue().currentValue == 100)
    check(text_of(status) == "Flash update complete", "the status line reads %r" % text_of(status))
    check(status.description == "", "a normal status line has no description: %r" % status.description)
    # Tab follows the layout here too: OK, Cancel (disabled now), the status field.
    press("Tab")
    check(focused(progress) == status, "Tab from OK goes to the status field")
    press("Tab")
    wait_for("focus back on OK", lambda: focused(progress) == ok)
    press("Return")
    box = wait_for("the success message", lambda: window_with_role(app, pyatspi.ROLE_ALERT))
    check(any("Flash update completed successfully" in c.name for c in children(box)),
          "the success message reads %s" % [c.name for c in children(box)])
    press("Return")
    wait_for("the success message closed", lambda: window_with_role(app, pyatspi.ROLE_ALERT) is None)

    # The same image again: an error line, which assistive technology is told of.
    wait_for("focus back in the main dialog", lambda: focused(main_dlg) is not None)
    field.queryEditableText  # the field keeps its text
    focus = focused(main_dlg)
    while focus != update:
        press("Tab")
        focus = wait_for("focus in the main dialog", lambda: focused(main_dlg))
    press("space")
    progress = wait_for("the progress dialog again", lambda: window(app, "Flash Update"))
    status = by_name(progress, "Status:", pyatspi.ROLE_TEXT)
    wait_for("the error line", lambda: text_of(status) == "New image is identical to the current one in flash")
    wait_for("the error line's description", lambda: status.description == "Error")
    press("Escape")
    # Nothing was written: the final message says so, not that the adapter may be damaged.
    box = wait_for("the final message", lambda: window_with_role(app, pyatspi.ROLE_ALERT))
    check(any("Nothing was written: the adapter still runs 1.1." in c.name for c in children(box)),
          "the final message reads %s" % [c.name for c in children(box)])
    press("Return")
    wait_for("the final message closed", lambda: window_with_role(app, pyatspi.ROLE_ALERT) is None)

    # Close by keyboard.
    wait_for("focus back in the main dialog", lambda: focused(main_dlg) is not None)
    focus = focused(main_dlg)
    while focus.name != "Close":
        press("Tab")
        focus = wait_for("focus in the main dialog", lambda: focused(main_dlg))
    press("space")


if __name__ == "__main__":
    sys.exit(main())
