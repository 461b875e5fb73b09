#!/usr/bin/env bash
# A master server that requires a newer client: the real program shows the
# notice box, hands the update address to the desktop's web browser (a
# stand-in that writes down what it was given) and ends with 0.
#
#   e2e_obsolete.sh VELMORA MASTER LINK_BASE [SHOT_DIR]
set -u
VELMORA=$1 MASTER=$2 LINK_BASE=$3 SHOT_DIR=${4:-}
source "$(dirname "$0")/e2e_session.sh"
e2e_private_network

readonly MIN_VERSION=0x000A0000
readonly CLIENT_VERSION_TEXT=00090000
readonly CODE=100-000-000-000-000
readonly BROWSER_LIMIT=20 # seconds for the browser to be started

# The toolkit asks the desktop for the handler of https addresses first and
# falls back to xdg-open on the PATH; a stand-in answers both ways and
# writes down which way it was reached and the address it got.
STANDIN="$E2E_TMP/bin/browser-standin"
CAPTURE="$E2E_TMP/browser.txt"
mkdir -p "$E2E_TMP/bin"
cat >"$STANDIN" <<EOF
#!/bin/sh
printf '%s %s\n' "\$(basename "\$0")" "\$1" >>"$CAPTURE"
EOF
chmod +x "$STANDIN"
ln -s "$STANDIN" "$E2E_TMP/bin/xdg-open"
export PATH="$E2E_TMP/bin:$PATH"

HOME_DIR="$E2E_TMP/home-receiver"
mkdir -p "$HOME_DIR/.local/share/applications" "$HOME_DIR/.config"
cat >"$HOME_DIR/.local/share/applications/velmora-e2e-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Browser stand-in
Exec=$STANDIN %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
EOF
cat >"$HOME_DIR/.config/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=velmora-e2e-browser.desktop
x-scheme-handler/https=velmora-e2e-browser.desktop
EOF

start_display D
start_master 127.0.0.1 --min-version $MIN_VERSION

start_app "$D" receiver -url "velmora://$CODE/"
APP=$APP_PID
dlg=$(wait_window "$D" "^Velmora: Receive a file$" 10) || fail "no progress dialog"
box=$(wait_window "$D" "^Velmora: New version available$" 20 "$dlg") || fail "no update notice"
shoot "$D" "$box" "$E2E_TMP/update-box.png"
keep "$E2E_TMP/update-box.png" update-box.png
shows_text "$E2E_TMP/update-box.png" "Your version of Velmora is obsolete. Press OK to download the latest version." \
  || fail "notice text: $(screen_text "$E2E_TMP/update-box.png")"
[ -e "$CAPTURE" ] && fail "the browser was started before OK"
send_keys "$D" "$box" Return

wait_exit "$APP" $BROWSER_LIMIT || fail "program did not end after the notice"
[ "$EXIT_RC" = 0 ] || fail "exit code $EXIT_RC after the notice"
for ((i = 0; i < BROWSER_LIMIT * 10; i++)); do
  [ -s "$CAPTURE" ] && break
  sleep 0.1
done
[ -s "$CAPTURE" ] || fail "no browser was started"
cat "$CAPTURE"
want="$LINK_BASE/u/?version=$CLIENT_VERSION_TEXT"
[ "$(wc -l <"$CAPTURE")" = 1 ] || fail "the browser was started more than once"
[ "$(cut -d' ' -f2- "$CAPTURE")" = "$want" ] || fail "browser got '$(cat "$CAPTURE")', not $want"
echo "PASS"
