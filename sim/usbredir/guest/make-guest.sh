#!/bin/bash
# Builds the small Linux guest the USB tests boot under QEMU: Debian's kernel
# (taken out of its package, never installed here) and an initramfs of
# busybox, the kernel modules the guest's USB, input, SCSI and FAT drivers
# need, and the init script beside this file.
#   make-guest.sh CACHE_DIR
# Leaves CACHE_DIR/vmlinuz and CACHE_DIR/initrd.gz. The kernel package is
# downloaded once per cache folder; the initramfs is made again whenever the
# init script is newer.
set -euo pipefail
cache=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# One builder at a time per cache (the plain and sanitized tests share it).
exec 9> "$cache/.lock"
flock 9

# The package linux-image-amd64 depends on holds the kernel itself.
if [[ ! -f $cache/vmlinuz ]]; then
  pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [[ -n $pkg ]] || { echo "make-guest: no kernel package found (apt-get update?)" >&2; exit 1; }
  rm -rf "$cache/pkg" "$cache/x"
  mkdir -p "$cache/pkg"
  # apt's download sandbox user may not write into the cache folder.
  (cd "$cache/pkg" && apt-get download -o APT::Sandbox::User=root "$pkg" >/dev/null)
  dpkg-deb -x "$cache"/pkg/*.deb "$cache/x"
  rm -rf "$cache/pkg"
  cp "$cache"/x/boot/vmlinuz-* "$cache/vmlinuz.new"
  mv "$cache/vmlinuz.new" "$cache/vmlinuz"
fi

initrd=$cache/initrd.gz
if [[ -f $initrd && $initrd -nt $here/init && $initrd -nt $0 ]]; then exit 0; fi

moddir=$(echo "$cache"/x/lib/modules/*)
declare -A path=()
while IFS= read -r f; do
  name=${f##*/}
  name=${name%.ko}
  path[${name//-/_}]=$f
done < <(find "$moddir/kernel" -name '*.ko')

# Modules in load order: each after the ones it depends on.
order=()
declare -A seen=()
add() {
  local m=${1//-/_}
  [[ -n ${seen[$m]:-} ]] && return
  seen[$m]=1
  local f=${path[$m]:-}
  [[ -n $f ]] || { echo "make-guest: no module $m" >&2; exit 1; }
  local deps
  deps=$(strings -a "$f" | sed -n 's/^depends=//p' | head -1)
  local d
  for d in ${deps//,/ }; do add "$d"; done
  order+=("$m")
}
for m in xhci_pci ehci_pci uhci_hcd usbhid hid_generic evdev usb_storage sd_mod sr_mod vfat isofs \
         nls_cp437 nls_iso8859_1 nls_utf8 nls_ascii; do
  add "$m"
done

root=$cache/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,mnt,modules}
cp /bin/busybox "$root/bin/busybox"
for a in sh mount umount mkdir cat echo ls insmod stty sleep od dd head tail grep sed find readlink wc \
         sync blockdev cmp rm cp mv tr cut uname dmesg basename dirname test true false printf poweroff \
         mountpoint stat df eject hexdump sort uniq kill; do
  ln -sf busybox "$root/bin/$a"
done
: > "$root/modules/order"
for m in "${order[@]}"; do
  cp "${path[$m]}" "$root/modules/$m.ko"
  echo "$m" >> "$root/modules/order"
done
install -m 0755 "$here/init" "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 > "$initrd.new")
mv "$initrd.new" "$initrd"
rm -rf "$root"
