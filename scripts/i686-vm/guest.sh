#!/bin/bash
# Runs inside the i686 test machine (from its init, as root in the Debian
# root file system): copies the programs of the share to the host's paths,
# then runs the jobs of /mnt/share/jobs under 32-bit Wine, as many at once as
# the machine has processors (their time limits are real and the emulated
# processors slow), each in its own working directory and under a time limit,
# and leaves its output, exit status and logs in /mnt/share/out. Writes
# out/all-done at the end.
# The machine's init starts it with sh; the job slots need bash.
[ -n "${BASH_VERSION:-}" ] || exec /bin/bash "$0" "$@"
set -eu
share=/mnt/share
export HOME=/root WINEPREFIX=/root/.wine WINEARCH=win32 WINEDEBUG=-all
# A crash must end the program with a failure, not in the debugger.
export WINEDLLOVERRIDES='winedbg.exe=d;mscoree,mshtml='
limit=$(cat "$share/job-limit")
# Loopback names as any Windows machine has them.
[ -s /etc/hosts ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >/etc/hosts

cp -a "$share/files/." /
wineserver -p
slots=$(nproc)
tab=$(printf '\t')
while IFS="$tab" read -r name wd prog args; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  (
    start=$(date +%s)
    mkdir -p "$wd"
    cd "$wd"
    set +e -f # the arguments are gtest filters, never file patterns
    # shellcheck disable=SC2086 # the arguments are tab-separated words
    timeout -k 5 "$limit" wine "$prog" $(echo "$args" | tr '\t' ' ') \
      >"$share/out/$name.out" 2>&1 </dev/null
    rc=$?
    echo "[i686 machine: $name took $(($(date +%s) - start)) s, status $rc]" >>"$share/out/$name.out"
    echo $rc >"$share/out/$name.rc"
    set +f
    # The logs the libraries left in the working directory.
    for f in *.log; do
      [ -f "$f" ] && cp "$f" "$share/out/$name.$f"
    done
  ) &
done <"$share/jobs"
wait
wineserver -k || true
echo done >"$share/out/all-done"
