# Sourced by scripts/windows-tests and scripts/bench: starts the test kernel driver of a Windows
# build under Wine. Needs WINEPREFIX set and the prefix created.
#
# start_driver BUILD_DIR RUN_DIR LOG: installs tqsimdrv.sys as a kernel service and starts it,
# then tqsimdrv-server.exe (copied into RUN_DIR beforehand), in the background, its output in LOG;
# sets driver_pid. Debian's wineserver ends a session, and unloads a driver started in it, when
# its last program exits, and a session still ending cannot start services: so all three run in
# one command in a fresh session, and the server keeps that session until wineserver -k.
start_driver() {
  local build=$1 run_dir=$2 log=$3
  cp "$build/tqsimdrv.sys" "$WINEPREFIX/drive_c/windows/system32/drivers/" || return 1
  timeout 60 wineserver -w || return 1
  (cd "$run_dir" && exec wine cmd /c 'sc create tqsimdrv type= kernel start= demand binpath= C:\windows\system32\drivers\tqsimdrv.sys && sc start tqsimdrv && tqsimdrv-server.exe') \
    >"$log" 2>&1 &
  driver_pid=$!
  for _ in $(seq 150); do
    grep -q '^serving' "$log" && return 0
    sleep 0.1
  done
  return 1
}
