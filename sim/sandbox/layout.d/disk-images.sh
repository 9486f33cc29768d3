# The compressed empty images the virtual-disk client unpacks for "format"
# (a 1.44 MB FAT12 floppy) and "bigformat" (an 8 MB FAT ramdisk). Made
# with mkfs.fat when it is installed; without it those two commands fail
# on this unit as they would on a unit missing the files.
command -v mkfs.fat > /dev/null || { echo "disk-images: mkfs.fat missing, no /etc/floppy14.gz" >&2; exit 0; }
make_image() {  # NAME KILOBYTES [mkfs.fat options]
  local name=$1 size=$2
  shift 2
  [[ -f $UNIT_ROOT/etc/$name.gz ]] && return
  local tmp
  tmp=$(mktemp "$UNIT_ROOT/tmp/$name.XXXXXX")
  rm -f "$tmp"
  mkfs.fat -C "$@" "$tmp" "$size" > /dev/null && gzip -9 -c "$tmp" > "$UNIT_ROOT/etc/$name.gz"
  rm -f "$tmp"
}
make_image floppy14 1440
make_image ramdisk 8192
