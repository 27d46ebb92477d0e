# Sourced by scripts that need an X display: starts Xvfb on a free display
# number and exports DISPLAY for it; the display ends with the script.
# After sourcing, `private_display_error` is empty on success.
#
#   start_private_display [WIDTHxHEIGHT [PANEL]]
#
# The screen is 1280x800 unless given; with PANEL the screen has a panel of
# that many pixels along its top: the root window carries the work area a
# window manager would announce for it (_NET_WORKAREA), which GTK reports.
private_display_error=""
start_private_display() {
  local screen="${1:-1280x800}" panel="${2:-}"
  if ! [[ "$screen" =~ ^[0-9]+x[0-9]+$ ]] || ! [[ -z "$panel" || "$panel" =~ ^[0-9]+$ ]]; then
    private_display_error="not a screen size: $screen${panel:+ with a panel of $panel}"
    return 1
  fi
  if ! command -v Xvfb >/dev/null 2>&1; then
    private_display_error="Xvfb is not installed (scripts/setup.sh installs it)"
    return 1
  fi
  # Xvfb picks a free display number itself and writes it to the given descriptor.
  # -noreset: by default the server resets whenever its last client leaves,
  # and a program that connects during the reset is refused ("cannot open a
  # display") or never answered; an application restarting itself hits that.
  _display_file="$(mktemp)"
  _xvfb_log="$(mktemp)"
  # Servers that start at the same moment compile the same keymap into the
  # same cached file and read each other's half-written copy ("Failed to
  # activate virtual core keyboard"): starts take turns on one lock of the
  # machine's, held until the server has told its display (it is ready then).
  # Where the lock cannot be opened (another account's), the start goes on.
  local lock="/tmp/kestro-xvfb-start.lock" locked=""
  if { exec 9>>"$lock"; } 2>/dev/null || { exec 9<"$lock"; } 2>/dev/null; then
    chmod 0666 "$lock" 2>/dev/null || true
    flock 9 && locked=1
  fi
  Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset 3>"$_display_file" 9>&- >/dev/null 2>"$_xvfb_log" &
  _xvfb_pid=$!
  trap 'kill "$_xvfb_pid" 2>/dev/null || true; wait "$_xvfb_pid" 2>/dev/null || true; rm -f "$_display_file" "$_xvfb_log"' EXIT
  # Until it tells its display or ends; a minute bounds a server that hangs.
  for _ in $(seq 1 600); do
    [ -s "$_display_file" ] && break
    kill -0 "$_xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -z "$locked" ] || flock -u 9
  exec 9>&-
  if [ ! -s "$_display_file" ]; then
    local why
    why="$(grep -v 'Fatal server error' "$_xvfb_log" | grep -m1 -E '^\(EE\) .*[a-z]' | sed 's/^(EE) //; s/(EE) *$//')"
    private_display_error="Xvfb did not start${why:+: $why}"
    return 1
  fi
  export DISPLAY=":$(tr -d '\n' <"$_display_file")"
  unset WAYLAND_DISPLAY
  export GDK_BACKEND=x11
  if [ -n "$panel" ] &&
    ! python3 "$(dirname "${BASH_SOURCE[0]}")/announce_work_area.py" 0 "$panel" "${screen%x*}" "$((${screen#*x} - panel))"; then
    private_display_error="the panel's work area could not be set on $DISPLAY"
    return 1
  fi
}
