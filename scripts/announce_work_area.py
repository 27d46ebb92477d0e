#!/usr/bin/env python3
"""Tells the windows of $DISPLAY a work area, as a window manager with panels
does: announce_work_area.py X Y WIDTH HEIGHT (pixels of the root window).

Sets the root window's _NET_SUPPORTING_WM_CHECK to the root itself (which
names itself, as a manager's check window must), _NET_SUPPORTED to the one
hint kept, and _NET_WORKAREA for desktop 0. A test display has no window
manager; GTK then reads this work area for its monitor."""
import ctypes
import sys

XA_ATOM, XA_CARDINAL, XA_WINDOW = 4, 6, 33
PROP_MODE_REPLACE = 0


def main(argv):
    if len(argv) != 5 or not all(a.isdigit() for a in argv[1:]):
        print("usage: announce_work_area.py X Y WIDTH HEIGHT", file=sys.stderr)
        return 2
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                    ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        print("cannot open the display", file=sys.stderr)
        return 1
    root = x11.XDefaultRootWindow(display)
    atom = lambda name: x11.XInternAtom(display, name.encode(), 0)

    def put(name, kind, values):
        # Format 32 data goes to Xlib as C longs.
        data = (ctypes.c_long * len(values))(*values)
        x11.XChangeProperty(display, root, atom(name), kind, 32, PROP_MODE_REPLACE, data, len(values))

    put("_NET_SUPPORTING_WM_CHECK", XA_WINDOW, [root])
    put("_NET_SUPPORTED", XA_ATOM, [atom("_NET_WORKAREA")])
    put("_NET_WORKAREA", XA_CARDINAL, [int(a) for a in argv[1:]])
    x11.XCloseDisplay(display)  # flushes the requests
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
