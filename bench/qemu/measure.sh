#!/bin/sh
# The QEMU front end's figures on this machine, with its load: boot, pause, snapshot save and
# load, restore in a new process, CPU-cap precision, host CPU and memory per VM. Drives the front
# end's VBoxManage directly (no wrapper) with the test guest of sim/qemu/guest, which counts
# about once a second, burning CPU.
#   sh bench/qemu/measure.sh BUILD_DIR
# Needs what ./run real-vm installs. Prints one line per figure.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: measure.sh BUILD_DIR}
case $build in /*) ;; *) build=$root/$build ;; esac
sh "$root/sim/qemu/guest/build-guest.sh" "$build/real-vm" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/vamorin-qemu-figures.XXXXXX")
VBOX_USER_HOME=$work/home
PATH=$build/sim/qemu/bin:$PATH
export VBOX_USER_HOME PATH
vm=figures
vbm() { VBoxManage -q "$@" >/dev/null; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
log=$work/vms/$vm/Logs/VBox.log
cleanup() {
    VBoxManage -q controlvm "$vm" poweroff >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/shared"
cp "$build/real-vm/vm_image.vdi" "$work/disk.vdi"
dd if=/dev/zero of="$work/floppy.img" bs=28672 count=1 2>/dev/null
printf 'figures' | dd of="$work/floppy.img" conv=notrunc 2>/dev/null
printf '\001' | dd of="$work/floppy.img" bs=1 seek=28670 conv=notrunc 2>/dev/null
vbm createvm --name "$vm" --basefolder "$work/vms" --register
vbm modifyvm "$vm" --memory 256 --cpus 1 --hwvirtex off
vbm storagectl "$vm" --name ide --add ide
vbm storageattach "$vm" --storagectl ide --port 0 --device 0 --type hdd --medium "$work/disk.vdi"
vbm storagectl "$vm" --name floppy --add floppy
vbm storageattach "$vm" --storagectl floppy --port 0 --device 0 --type fdd --medium "$work/floppy.img"
vbm sharedfolder add "$vm" --name shared --hostpath "$work/shared"

# wait_log TEXT SECONDS: until the VM log has TEXT.
wait_log() {
    n=0
    while ! grep -q -- "$1" "$log" 2>/dev/null; do
        sleep 0.1
        n=$((n + 1))
        [ "$n" -lt $(($2 * 10)) ] || return 1
    done
}
# The VM's QEMU process, and its CPU seconds (user + system) from /proc.
qemu_pid() { pgrep -P "$(sed -n 's/.*Process ID: \([0-9]*\).*/\1/p' "$log" | tail -n 1)" qemu-system-x86 | head -n 1; }
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }
# cpu_share PID SECONDS: the process's CPU over SECONDS of wall time, in percent of one core.
cpu_share() {
    a=$(cpu_of "$1")
    t=$(now)
    sleep "$2"
    awk -v a="$a" -v b="$(cpu_of "$1")" -v t="$t" -v n="$(now)" 'BEGIN { printf "%.1f", 100 * (b - a) / (n - t) }'
}

echo "load:$(uptime | sed 's/.*load average//')"
echo "qemu: $(qemu-system-x86_64 --version | head -n 1), $(nproc) cores"
t=$(now)
vbm startvm "$vm" --type headless
echo "startvm returns after: $(since "$t") s"
wait_log "Guest Log: test guest starting" 60
echo "boot to the guest's init: $(since "$t") s"
wait_log "Guest Log: shared folder mounted" 60
echo "boot to the share mounted: $(since "$t") s"
wait_log "Guest Log: count 3" 60
q=$(qemu_pid)
echo "host CPU while the guest computes: $(cpu_share "$q" 5) % of one core"
echo "host memory (RSS), QEMU: $(awk '/VmRSS/ { print $2 / 1024 " MiB" }' "/proc/$q/status"), supervisor: $(awk '/VmRSS/ { print $2 / 1024 " MiB" }' "/proc/$(sed -n 's/.*Process ID: \([0-9]*\).*/\1/p' "$log" | tail -n 1)/status")"
t=$(now)
vbm controlvm "$vm" pause
echo "controlvm pause: $(since "$t") s (the command, QMP stop included)"
echo "host CPU while paused: $(cpu_share "$q" 3) % of one core"
t=$(now)
vbm controlvm "$vm" resume
echo "controlvm resume: $(since "$t") s"
for cap in 50 25; do
    vbm controlvm "$vm" cpuexecutioncap "$cap"
    sleep 1
    echo "CPU cap $cap %: measured $(cpu_share "$q" 10) % of one core"
done
vbm controlvm "$vm" cpuexecutioncap 100
for i in 1 2 3; do
    t=$(now)
    vbm snapshot "$vm" take "s$i" --live
    echo "snapshot take $i: $(since "$t") s ($(grep 'saved the state' "$log" | tail -n 1 | sed 's/.*in \([0-9.]*\) s/\1/') s in QEMU)"
    sleep 2
done
echo "qcow2 image with 3 VM-state snapshots: $(du -m "$work/vms/$vm/Snapshots/"*.qcow2 | cut -f1) MiB"
vbm controlvm "$vm" poweroff
vbm snapshot "$vm" restorecurrent
t=$(now)
vbm startvm "$vm" --type headless
echo "startvm of the restored state returns after: $(since "$t") s ($(grep 'Restored the saved state' "$log" | sed 's/.*in \([0-9.]*\) s/\1/') s loading in QEMU)"
before=$(grep -c 'Guest Log: count' "$log" || true)
n=0
while [ "$(grep -c 'Guest Log: count' "$log" || true)" -le "$before" ] && [ $n -lt 100 ]; do
    sleep 0.1
    n=$((n + 1))
done
echo "restore to the guest's next count: $(since "$t") s"
t=$(now)
vbm controlvm "$vm" poweroff
echo "controlvm poweroff: $(since "$t") s"
