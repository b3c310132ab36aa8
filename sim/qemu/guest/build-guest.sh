#!/bin/sh
# Builds the test guest's disk image from Debian's packages: the kernel of linux-image-amd64
# (downloaded and unpacked, not installed), busybox-static and the guest's init in an
# initramfs, both on a FAT disk that syslinux boots; written as OUT/vm_image.vdi. An image newer
# than this script and the init is kept.
#   sh sim/qemu/guest/build-guest.sh OUT
# Needs: apt-get, dpkg-deb, busybox-static, syslinux, mtools, qemu-utils.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build-guest.sh OUT}
mkdir -p "$out"
out=$(cd "$out" && pwd)
image=$out/vm_image.vdi
if [ -f "$image" ] && [ "$image" -nt "$here/init" ] && [ "$image" -nt "$0" ]; then
    echo "build-guest: $image is up to date"
    exit 0
fi
work=$out/guest-build
rm -rf "$work"
mkdir -p "$work/deb" "$work/kernel"

# The kernel: the package that linux-image-amd64 depends on, unpacked.
kpkg=$(apt-cache depends linux-image-amd64 | sed -n 's/.*Depends: \(linux-image-[0-9][^ ]*\).*/\1/p' | head -n 1)
[ -n "$kpkg" ] || {
    echo "build-guest: no kernel package behind linux-image-amd64 (apt-get update first)" >&2
    exit 1
}
(cd "$work/deb" && apt-get download "$kpkg" >/dev/null 2>&1) || {
    echo "build-guest: cannot download $kpkg" >&2
    exit 1
}
dpkg-deb -x "$work"/deb/"$kpkg"_*.deb "$work/kernel"
kver=$(ls "$work/kernel/lib/modules")
vmlinuz=$work/kernel/boot/vmlinuz-$kver

# The initramfs: busybox, the init and the modules the guest loads (with what they depend on,
# found by depmod).
root=$work/root
mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/lib/modules/$kver"
cp /bin/busybox "$root/bin/busybox"
for applet in $(/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done
cp "$here/init" "$root/init"
chmod 755 "$root/init"
kmods=$work/kernel/lib/modules/$kver
cp "$kmods/modules.builtin" "$kmods/modules.order" "$root/lib/modules/$kver/"
# Every module of these directories is small; depmod then resolves what cifs needs.
for dir in kernel/fs/smb kernel/fs/netfs kernel/fs/fscache kernel/fs/nls kernel/net/dns_resolver \
    kernel/crypto kernel/lib/crypto kernel/drivers/block/floppy.ko \
    kernel/drivers/net/ethernet/intel/e1000 kernel/drivers/misc/pvpanic; do
    mkdir -p "$root/lib/modules/$kver/$(dirname "$dir")"
    cp -R "$kmods/$dir" "$root/lib/modules/$kver/$dir"
done
/bin/busybox depmod -b "$root" "$kver"
(cd "$root" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initrd.gz"

# The disk: one FAT file system over the whole disk, its boot sector syslinux's.
raw=$work/disk.raw
kb=$((($(stat -c %s "$vmlinuz") + $(stat -c %s "$work/initrd.gz")) / 1024 + 4096))
rm -f "$raw"
truncate -s "${kb}K" "$raw"
mformat -i "$raw" -v GUEST ::
cat >"$work/syslinux.cfg" <<'EOF'
DEFAULT guest
PROMPT 0
TIMEOUT 0
LABEL guest
  KERNEL vmlinuz
  INITRD initrd.gz
  APPEND console=ttyS0 quiet loglevel=3 panic=0
EOF
mcopy -i "$raw" "$vmlinuz" ::vmlinuz
mcopy -i "$raw" "$work/initrd.gz" ::initrd.gz
mcopy -i "$raw" "$work/syslinux.cfg" ::syslinux.cfg
syslinux --install "$raw"
qemu-img convert -q -f raw -O vdi "$raw" "$image.tmp"
mv "$image.tmp" "$image"
rm -rf "$work"
echo "build-guest: $image ($(stat -c %s "$image") bytes, kernel $kver)"
