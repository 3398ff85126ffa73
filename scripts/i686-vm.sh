#!/usr/bin/env bash
# The i686 test machine: runs 32-bit Windows programs under 32-bit Wine in a
# qemu-system-x86_64 (TCG) guest booting Debian's own amd64 kernel, which can
# run 32-bit code where the host cannot.
#
#   scripts/i686-vm.sh image
#       Makes sure the cached machine exists (kernel, busybox initramfs, ext4
#       root file system with wine32 and a ready 32-bit prefix) and prints its
#       directory. It lives in ${ZELK_CACHE:-~/.cache/zelk}/i686-vm/<key>,
#       where <key> hashes everything it is built from (this recipe, the
#       guest's init, the kernel package, the apt sources); a lock lets
#       parallel callers share one build; a missing or stale image is rebuilt.
#   scripts/i686-vm.sh run <jobs> <outdir>
#       Boots the machine once (the disk in snapshot mode: runs never change
#       the image) and runs every job of <jobs> in parallel, each line being
#       "name<TAB>working directory<TAB>program.exe[<TAB>argument...]" with
#       the host's absolute paths. The directories of the programs (their
#       .exe and .dll files) are copied into the guest at the same paths, so
#       paths built into the programs hold there too. For each job it leaves
#       <outdir>/<name>.out (output), <outdir>/<name>.rc (exit status) and
#       <outdir>/<name>.<file>.log for each log file left in its directory.
#       Exits 1 when the machine did not finish; the jobs' statuses are for
#       the caller to judge.
#
# Needs qemu-system-x86, mmdebstrap, e2fsprogs, busybox-static, cpio
# (scripts/test.sh installs them). Every boot runs under a time limit.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache_root=${ZELK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelk}/i686-vm

# ---- the recipe: these values are part of the key; raise recipe_version
# whenever build_kernel, build_rootfs or build_image change what they make.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
kernel_meta=linux-image-amd64
guest_packages=wine32:i386,wine,ca-certificates
kernel_modules="virtio_pci virtio_blk crc32c_generic ext4 9pnet_virtio 9p"
image_headroom_mb=768
recipe_version=1

# ---- policy values
build_lock_wait_s=3600   # another caller building the image
prefix_boot_limit_s=900  # the boot that creates the Wine prefix
prefix_attempts=2        # boots that may try to create it
run_boot_limit_s=${ZELK_VM_RUN_LIMIT:-1500}  # the boot that runs the jobs
job_limit_s=${ZELK_VM_JOB_LIMIT:-600}        # each job inside the guest
guest_memory_mb=2048
max_cpus=4

log() { echo "i686-vm: $*" >&2; }
die() {
  log "$*"
  exit 1
}

cpus() {
  local n
  n=$(nproc)
  [ "$n" -le "$max_cpus" ] || n=$max_cpus
  echo "$n"
}

# The apt sources of this machine: handed to mmdebstrap as they are, and part
# of the key (a new snapshot of the archive gives a new image).
apt_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && echo "$f"
  done
  return 0
}

# The host's apt settings that decide whether the archive can be reached.
apt_passthrough() {
  apt-config dump 2>/dev/null |
    grep -E '^Acquire::(https?::Proxy|Check-Valid-Until|Check-Date) ' || true
}

kernel_package() {
  apt-cache depends "$kernel_meta" 2>/dev/null |
    awk '/Depends: linux-image-/ { print $2; exit }'
}

image_key() {
  local kpkg=$1
  {
    echo "$recipe_version $suite $guest_packages $kernel_modules $image_headroom_mb"
    echo "$kpkg $(apt-cache policy "$kpkg" 2>/dev/null | awk '/Candidate:/ { print $2 }')"
    cat "$here/i686-vm/init"
    apt_sources | xargs -r cat
    apt_passthrough
  } | sha256sum | cut -c1-16
}

# Boots the machine: boot <image dir> <share> <mode> <limit s> <snapshot on|off>.
# Console output goes to <share>/console.log. Returns qemu's status (124
# when the time limit ended it).
boot() {
  local dir=$1 share=$2 mode=$3 limit=$4 snapshot=$5
  timeout --kill-after=10 "$limit" qemu-system-x86_64 \
    -accel tcg,thread=multi -cpu max,smap=off -smp "$(cpus)" -m "$guest_memory_mb" \
    -nodefaults -nographic -no-reboot -serial "file:$share/console.log" -monitor none \
    -kernel "$dir/vmlinuz" -initrd "$dir/initrd.img" \
    -append "console=ttyS0 panic=-1 quiet zelk.mode=$mode" \
    -drive "file=$dir/rootfs.ext4,format=raw,if=virtio,snapshot=$snapshot" \
    -virtfs "local,path=$share,mount_tag=zelk,security_model=none,id=zelk" \
    </dev/null
}

# Removes a build tree, never through a mount a killed build left inside it
# (mmdebstrap mounts /proc, /sys and /dev in the tree while it installs).
remove_tree() {
  [ -e "$1" ] || return 0
  if awk -v d="$(realpath "$1")/" 'index($2 "/", d) == 1 { found = 1 } END { exit !found }' \
    /proc/mounts; then
    die "$1 still has file systems mounted inside; unmount them first"
  fi
  rm -rf --one-file-system "$1"
}

build_kernel() {
  local work=$1 kpkg=$2
  (cd "$work" && apt-get download "$kpkg" >/dev/null 2>&1) || {
    log "apt-get download $kpkg failed; updating the package lists once"
    apt-get update -qq >/dev/null
    (cd "$work" && apt-get download "$kpkg" >/dev/null)
  }
  dpkg -x "$work"/"$kpkg"_*.deb "$work/kernel"
  local kver
  kver=$(basename "$(ls -d "$work"/kernel/lib/modules/*)")
  cp "$work/kernel/boot/vmlinuz-$kver" "$work/out/vmlinuz"
  busybox depmod -b "$work/kernel" "$kver"

  # The initramfs: static busybox, the init script, the modules the init
  # loads with everything they depend on, and their modules.dep.
  local ird=$work/initrd moddir=lib/modules/$kver
  mkdir -p "$ird"/{bin,proc,sys,dev,newroot,"$moddir"}
  cp /bin/busybox "$ird/bin/busybox"
  local applet
  for applet in sh mount umount modprobe insmod ip poweroff sleep cat chroot mkdir sync echo; do
    ln -s busybox "$ird/bin/$applet"
  done
  cp "$here/i686-vm/init" "$ird/init"
  chmod 755 "$ird/init"
  echo "$kernel_modules" | tr ' ' '\n' >"$ird/modules.list"
  local m line f
  : >"$ird/$moddir/modules.dep"
  for m in $kernel_modules; do
    line=$(grep -E "(^|/)$m\.ko:" "$work/kernel/$moddir/modules.dep") ||
      die "module $m not in $kpkg"
    for f in ${line%%:*} ${line#*:}; do
      if [ ! -e "$ird/$moddir/$f" ]; then
        mkdir -p "$(dirname "$ird/$moddir/$f")"
        cp "$work/kernel/$moddir/$f" "$ird/$moddir/$f"
      fi
    done
  done
  grep -E "^($(cd "$ird/$moddir" && find kernel -name '*.ko' | paste -sd'|')):" \
    "$work/kernel/$moddir/modules.dep" >"$ird/$moddir/modules.dep"
  (cd "$ird" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/out/initrd.img"
  rm -rf "$work/kernel" "$work"/*.deb "$ird"
}

build_rootfs() {
  local work=$1
  local opts=() o
  while IFS= read -r o; do
    [ -n "$o" ] && opts+=("--aptopt=$o")
  done < <(apt_passthrough)
  local sources=()
  mapfile -t sources < <(apt_sources)
  [ ${#sources[@]} -gt 0 ] || die "no apt sources on this machine"
  mmdebstrap --quiet --variant=minbase --architectures=amd64,i386 \
    --include="$guest_packages" "${opts[@]}" \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' \
    "$suite" "$work/root" "${sources[@]}"
  mkdir -p "$work/root/mnt/share"
  local mb
  mb=$(du -sm "$work/root" | cut -f1)
  mke2fs -q -t ext4 -L zelkroot -d "$work/root" "$work/out/rootfs.ext4" \
    "$((mb + image_headroom_mb))M" >/dev/null
  remove_tree "$work/root"
}

build_image() {
  local dest=$1 kpkg=$2 work=$1.tmp
  remove_tree "$work"
  mkdir -p "$work/out" "$work/share"
  local t0=$SECONDS
  log "building the machine in $dest (once per machine and recipe)"
  build_kernel "$work" "$kpkg" &
  local kpid=$!
  build_rootfs "$work"
  wait "$kpid" || die "kernel or initramfs failed"
  log "root file system and kernel ready after $((SECONDS - t0)) s; creating the Wine prefix"
  local rc attempt
  for attempt in $(seq "$prefix_attempts"); do
    rc=0
    boot "$work/out" "$work/share" prefix "$prefix_boot_limit_s" off || rc=$?
    [ ! -e "$work/share/prefix-ok" ] || break
    cat "$work/share/guest.log" "$work/share/console.log" >&2 2>/dev/null || true
    [ "$attempt" -lt "$prefix_attempts" ] ||
      die "creating the Wine prefix failed (qemu status $rc)"
    # Seen once under a load average near 90: wineboot found no kernel32.dll
    # and the next boot made the prefix. wineboot --init completes a prefix
    # that a failed run left half made.
    log "creating the Wine prefix failed (qemu status $rc); trying again"
  done
  mv "$work/out" "$dest"
  remove_tree "$work"
  log "machine built in $((SECONDS - t0)) s"
}

ensure_image() {
  command -v qemu-system-x86_64 mmdebstrap mke2fs busybox cpio >/dev/null ||
    die "missing tools: install qemu-system-x86 mmdebstrap e2fsprogs busybox-static cpio"
  local kpkg
  kpkg=$(kernel_package)
  if [ -z "$kpkg" ]; then
    log "no package lists for $kernel_meta; updating them once"
    apt-get update -qq >/dev/null || true
    kpkg=$(kernel_package)
  fi
  [ -n "$kpkg" ] || die "no package behind $kernel_meta"
  local key
  key=$(image_key "$kpkg")
  local dest=$cache_root/$key
  mkdir -p "$cache_root"
  if [ ! -e "$dest/ready" ]; then
    exec 9>"$cache_root/lock"
    flock -w "$build_lock_wait_s" 9 || die "timed out waiting for $cache_root/lock"
    if [ ! -e "$dest/ready" ]; then
      build_image "$dest" "$kpkg"
      touch "$dest/ready"
      # Images of earlier recipes are of no further use.
      local old
      for old in "$cache_root"/*; do
        [ -d "$old" ] && [ "$old" != "$dest" ] && remove_tree "$old"
      done
    fi
    exec 9>&-
  fi
  echo "$dest"
}

run_jobs() {
  local jobs=$1 outdir=$2
  [ -f "$jobs" ] || die "no job list $jobs"
  local dir
  dir=$(ensure_image)
  share=$(mktemp -d "${TMPDIR:-/tmp}/zelk-i686-vm.XXXXXX")
  trap 'rm -rf "$share"' EXIT
  mkdir -p "$share/files" "$share/out"
  # Longest first, by the times the previous run left (the jobs share the
  # machine's processors; a long one started last would stretch the boot).
  local durations=$share/durations
  cat "$outdir"/*.out 2>/dev/null |
    sed -n 's/^\[i686 machine: \([^ ]*\) took \([0-9]*\) s.*/\2 \1/p' >"$durations" || true
  awk -F'\t' -v durations="$durations" '
    BEGIN { while ((getline l < durations) > 0) { split(l, f, " "); took[f[2]] = f[1] } }
    { print (took[$1] + 0) "\t" $0 }' "$jobs" |
    sort -t"$(printf '\t')" -k1,1nr -s | cut -f2- >"$share/jobs"
  [ -s "$share/jobs" ] || die "no jobs in $jobs"
  cp "$here/i686-vm/guest.sh" "$share/guest.sh"
  echo "$job_limit_s" >"$share/job-limit"
  local prog pdir
  while IFS=$'\t' read -r _ _ prog _; do
    pdir=$(dirname "$prog")
    if [ ! -d "$share/files$pdir" ]; then
      mkdir -p "$share/files$pdir"
      find "$pdir" -maxdepth 1 -type f \( -name '*.exe' -o -name '*.dll' \) \
        -exec cp {} "$share/files$pdir/" \;
    fi
  done <"$jobs"

  local t0=$SECONDS rc=0
  boot "$dir" "$share" run "$run_boot_limit_s" on || rc=$?
  mkdir -p "$outdir"
  find "$outdir" -mindepth 1 -maxdepth 1 \( -name '*.out' -o -name '*.rc' -o -name '*.log' \) -delete
  cp -r "$share/out/." "$outdir/"
  cp "$share/guest.log" "$share/console.log" "$outdir/" 2>/dev/null || true
  if [ ! -e "$share/out/all-done" ]; then
    log "the machine did not finish (qemu status $rc, after $((SECONDS - t0)) s)"
    tail -n 40 "$share/console.log" "$share/guest.log" >&2 2>/dev/null || true
    return 1
  fi
  log "ran $(wc -l <"$jobs") programs in one boot in $((SECONDS - t0)) s"
}

main() {
  case "${1:-}" in
    image) ensure_image ;;
    run)
      [ $# -eq 3 ] || die "usage: $0 run <jobs> <outdir>"
      run_jobs "$2" "$3"
      ;;
    *) die "usage: $0 image | run <jobs> <outdir>" ;;
  esac
}

# One line: bash reads no further, so an edit of this file during a long
# run cannot feed the running shell a half line.
main "$@"; exit $?
