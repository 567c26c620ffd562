#!/bin/sh
# make_archives.sh OUT SMALL LARGE: the archive fixtures of archive_test.cpp,
# made by the real archivers into OUT, one file per case named as the case:
# ARCHIVER-SHAPE. SMALL and LARGE are the image-like inputs (3 MiB + 5 bytes
# and 10 MiB + 1 byte). An archiver that is not installed leaves its
# fixtures unmade; their cases skip, naming them. OUT/stamp ends the run.
set -eu
out=$1
small=$2
large=$3
stage=$out/stage
rm -rf "$stage"
mkdir -p "$stage/disk" "$stage/__MACOSX/disk"
cp "$small" "$stage/disk/small.img"
cp "$large" "$stage/large.img"
head -c 10485760 "$large" > "$stage/chunk.img"
: > "$stage/empty.img"
printf 'Write disk/small.img onto a card.\n' > "$stage/disk/README.txt"
(cd "$stage/disk" && sha256sum small.img > small.img.sha256)
printf '\0\5\26\7AppleDouble' > "$stage/__MACOSX/disk/._small.img"
xz -c "$small" > "$stage/disk/small.img.xz"
(cd "$stage" && tar --format=ustar -cf disk/inner.tar disk/README.txt)
# Names outside ASCII, in UTF-8.
printf 'Read me.\n' > "$stage/Γειά σου Κόσμε.txt"
cp "$stage/disk/small.img.sha256" "$stage/ΔΙΣΚΟΣ.img.sha256"
printf 'Read me.\n' > "$stage/dïsk.txt"
cp "$small" "$stage/dïsk.img"
# A sparse image: 9 MiB of data, a hole of 4 MiB, then 1 MiB of data; the
# hole begins inside the first chunk, longer than the room left in it, and
# ends inside the second.
cat "$large" "$small" | head -c 9437184 > "$stage/sparse.img"
truncate -s 13631488 "$stage/sparse.img"
head -c 1048576 "$small" >> "$stage/sparse.img"
# An image whose zip, read from a pipe, is all in the bytes kept of its end
# (256 KiB).
head -c 100000 "$small" > "$stage/tiny.img"
# An image whose second chunk begins with gzip's magic.
{ cat "$stage/chunk.img"; printf '\037\213'; head -c 1048576 "$small"; } \
	> "$stage/gzip_magic_later.img"
# A web page saved under an image's name.
mkdir -p "$stage/web"
printf '<!DOCTYPE html>\n<html><body>Not found</body></html>\n' \
	> "$stage/web/disk.img.xz"
# A symbolic link in an image's place.
ln -s ../disk/small.img "$stage/web/link.img"

# The entries of each shape.
files() {
	case $1 in
	companions) echo disk/small.img disk/README.txt disk/small.img.sha256 \
		__MACOSX/disk/._small.img ;;
	empty) echo empty.img ;;
	chunk) echo chunk.img ;;
	large) echo large.img ;;
	two) echo disk/small.img large.img ;;
	none) echo disk/README.txt disk/small.img.sha256 ;;
	xz_inside) echo disk/README.txt disk/small.img.xz ;;
	tar_inside) echo disk/README.txt disk/inner.tar ;;
	small) echo disk/small.img ;;
	greek_note) echo "Γειά σου Κόσμε.txt" ;;
	greek_checksum) echo disk/small.img ΔΙΣΚΟΣ.img.sha256 ;;
	latin_note) echo dïsk.txt ;;
	latin_images) echo dïsk.img disk/small.img ;;
	latin_image) echo dïsk.img ;;
	tiny) echo tiny.img ;;
	html_inside) echo disk/README.txt web/disk.img.xz ;;
	link) echo web/link.img ;;
	sparse) echo sparse.img ;;
	gzip_magic_later) echo gzip_magic_later.img ;;
	esac
}

have() { command -v "$1" >/dev/null 2>&1; }

# archive ARCHIVER SHAPE: writes OUT/ARCHIVER-SHAPE.
archive() {
	name=$out/$1-$2
	list=$(files "$2")
	# The names are split at spaces, but for the one that holds spaces.
	case $2 in greek_note) IFS='
' ;; esac
	cd "$stage"
	case $1 in
	zip) have zip && zip -q -X "$name.zip" $list && mv "$name.zip" "$name" ;;
	zip_stored) have zip && zip -q -X -0 "$name.zip" $list &&
		mv "$name.zip" "$name" ;;
	# Written to a pipe, zip cannot seek back to fill in sizes: every
	# entry is followed by a data descriptor.
	zip_pipe) have zip && zip -q -X - $list | cat > "$name" ;;
	# zip64's own end record and its locator before the end record, as
	# -fz makes them.
	zip_fz) have zip && zip -q -X -fz "$name.zip" $list &&
		mv "$name.zip" "$name" ;;
	# A name in CP437, as older zips write it, with its UTF-8 form in an
	# Info-ZIP Unicode Path field (0x7075), which libarchive takes, after
	# a field of another kind; and the longest comment there is, 65535
	# bytes.
	zip_unicode_path | zip_long_comment) have python3 &&
		python3 - "$1" "$name" $list <<'PY' ;;
import struct, sys, zipfile, zlib
kind, name, entries = sys.argv[1], sys.argv[2], sys.argv[3:]
# Python writes a name outside ASCII in UTF-8, flagged: the CP437 name is
# put in place of an ASCII one of its length once the zip is written.
renamed = []
with zipfile.ZipFile(name, "w") as z:
    for entry in entries:
        info = zipfile.ZipInfo(entry)
        if kind == "zip_unicode_path":
            raw = entry.encode("cp437")
            stand_in = bytes(c if c < 0x80 else 0x3F for c in raw)
            renamed.append((stand_in, raw))
            info = zipfile.ZipInfo(stand_in.decode())
            utf8 = entry.encode()
            # After a modification time (0x5455), as Info-ZIP's zip
            # writes the fields.
            info.extra = struct.pack("<HHBI", 0x5455, 5, 1, 0) + \
                struct.pack("<HHBI", 0x7075, 5 + len(utf8), 1,
                            zlib.crc32(raw)) + utf8
        with open(entry, "rb") as f:
            z.writestr(info, f.read())
    if kind == "zip_long_comment":
        z.comment = b"c" * 65535
with open(name, "rb") as f:
    data = f.read()
for stand_in, raw in renamed:
    assert data.count(stand_in) == 2
    data = data.replace(stand_in, raw)
with open(name, "wb") as f:
    f.write(data)
PY
	# A comment of 13 bytes after the end of central directory record.
	zip_comment) have zip && printf 'A disk image.' |
		zip -q -X -z "$name.zip" $list && mv "$name.zip" "$name" ;;
	zip_encrypted) have zip && zip -q -X -P secret "$name.zip" $list &&
		mv "$name.zip" "$name" ;;
	# -y: a symbolic link is stored as one, its text as its data.
	zip_symlink) have zip && zip -q -X -y "$name.zip" $list &&
		mv "$name.zip" "$name" ;;
	# Bytes after the end of central directory record.
	zip_trailing) have zip && zip -q -X "$name.zip" $list &&
		{ cat "$name.zip"; printf JUNK; } > "$name" && rm "$name.zip" ;;
	# 7-Zip's Deflate64, which libarchive does not decode.
	zip_deflate64) have 7z && 7z a -bd -bso0 -tzip -mm=Deflate64 \
		"$name.zip" $list && mv "$name.zip" "$name" ;;
	# zip_utf8: Python flags a name outside ASCII as UTF-8, as 7-Zip does.
	# zip_fake_end: its comment ends with an end of central directory
	# record of no entries, which a reader from the end takes for the
	# archive's own.
	zip64 | zip_bzip2 | zip_lzma | zip_utf8 | zip_fake_end) have python3 &&
		python3 - "$1" "$name" $list <<'PY' ;;
import sys, zipfile
kind, name, entries = sys.argv[1], sys.argv[2], sys.argv[3:]
method = {"zip64": zipfile.ZIP_DEFLATED, "zip_bzip2": zipfile.ZIP_BZIP2,
          "zip_lzma": zipfile.ZIP_LZMA}.get(kind, zipfile.ZIP_DEFLATED)
with zipfile.ZipFile(name, "w", method) as z:
    if kind == "zip_fake_end":
        z.comment = b"PK\x05\x06" + bytes(18)
    for entry in entries:
        with open(entry, "rb") as f, \
                z.open(entry, "w", force_zip64=kind == "zip64") as e:
            e.write(f.read())
PY
	7z5 | 7z9) have 7z && 7z a -bd -bso0 -mx=${1#7z} "$name.7z" $list &&
		mv "$name.7z" "$name" ;;
	7z_encrypted) have 7z && 7z a -bd -bso0 -psecret "$name.7z" $list &&
		mv "$name.7z" "$name" ;;
	# Filters and a method of 7-Zip's: libarchive 3.6 decodes PowerPC's,
	# not ARM64's, RISC-V's or Deflate64.
	7z_ppc | 7z_arm64 | 7z_riscv) filter=${1#7z_}
		have 7z && 7z a -bd -bso0 -mf=$filter "$name.7z" $list \
			>/dev/null 2>&1 && mv "$name.7z" "$name" ;;
	7z_deflate64) have 7z && 7z a -bd -bso0 -m0=Deflate64 "$name.7z" \
		$list && mv "$name.7z" "$name" ;;
	# A filter before PPMd, and two filters in a row: libarchive 3.6
	# decodes neither.
	7z_delta_ppmd) have 7z && 7z a -bd -bso0 -m0=Delta:2 -m1=PPMd \
		"$name.7z" $list >/dev/null 2>&1 && mv "$name.7z" "$name" ;;
	7z_two_filters) have 7z &&
		7z a -bd -bso0 -m0=BCJ -m1=Delta:4 -m2=LZMA2 "$name.7z" $list \
			>/dev/null 2>&1 && mv "$name.7z" "$name" ;;
	# BCJ2 alone, its four streams stored as they are, with no coder
	# after it: libarchive 3.6 decodes BCJ2 only in a few forms of bound
	# coders, not this one.
	7z_bcj2) have 7z && 7z a -bd -bso0 -m0=BCJ2 "$name.7z" $list \
		>/dev/null 2>&1 && mv "$name.7z" "$name" ;;
	# -mhe: the list of names is encrypted too.
	7z_encrypted_names) have 7z &&
		7z a -bd -bso0 -psecret -mhe=on "$name.7z" $list &&
		mv "$name.7z" "$name" ;;
	# A pax header whose size is smaller than the data that follows.
	tar_pax_short_size) have python3 && python3 - "$name" $list <<'PY' ;;
import sys, tarfile
name, entry = sys.argv[1], sys.argv[2]
with tarfile.open(name, "w", format=tarfile.PAX_FORMAT) as t, \
        open(entry, "rb") as f:
    info = t.gettarinfo(entry)
    info.mtime, info.uid, info.gid, info.uname, info.gname = 0, 0, 0, "", ""
    info.pax_headers = {"size": str(info.size - 100000)}
    t.addfile(info, f)
PY
	tar_*) format=${1#tar_}
		format=${format%%_*}
		case $1 in *_sparse) sparse=--sparse ;; *) sparse= ;; esac
		tar --format="$format" $sparse --mtime=@0 --owner=0 --group=0 \
			--numeric-owner -cf "$name.tar" $list
		case $1 in
		*_gz) gzip -n -c "$name.tar" > "$name" ;;
		*_xz) have xz && xz -c "$name.tar" > "$name" ;;
		*_zst) have zstd && zstd -q -c "$name.tar" > "$name" ;;
		*_bz2) have bzip2 && bzip2 -c "$name.tar" > "$name" ;;
		*) cp "$name.tar" "$name" ;;
		esac
		rm -f "$name.tar" ;;
	esac
	cd - >/dev/null
	IFS=' 	
'
}

rm -f "$out"/*-*
# The image beside its companions, by every archiver.
for archiver in zip zip_stored zip_pipe zip64 zip_bzip2 zip_lzma 7z5 7z9; do
	archive $archiver companions
done
for format in ustar pax gnu v7; do
	for compressor in "" _gz _xz _zst _bz2; do
		archive tar_$format$compressor companions
	done
done
# Every shape, by the archivers whose readers differ: a zip, a 7z, a tar
# listed from its file, and a tar inside xz, read front to back.
for archiver in zip 7z5 tar_pax tar_pax_xz; do
	for shape in empty chunk large two none xz_inside tar_inside; do
		archive $archiver $shape
	done
done
archive zip_stored large
archive zip_pipe two
archive tar_ustar two
archive tar_gnu_sparse sparse
archive zip gzip_magic_later
archive zip_comment small
archive zip_encrypted companions
archive 7z_encrypted companions
archive 7z_encrypted_names companions
# Names outside ASCII, under the C locale and a UTF-8 one.
archive zip_utf8 greek_note
archive zip_utf8 greek_checksum
archive 7z5 greek_checksum
archive tar_gnu latin_note
archive tar_pax latin_note
archive tar_gnu latin_images
# What is no image, or is one in a form that cannot be read here.
for archiver in zip tar_pax; do
	archive $archiver html_inside
done
archive zip_symlink link
archive zip_fake_end companions
archive zip_trailing companions
archive zip tiny
archive zip_fz tiny
archive zip_unicode_path latin_image
archive zip_long_comment small
archive zip_deflate64 small
for archiver in 7z_ppc 7z_arm64 7z_riscv 7z_deflate64 7z_delta_ppmd \
    7z_two_filters 7z_bcj2; do
	archive $archiver small
done
archive tar_pax_short_size small
# An entry named "-", read from standard input.
if have zip; then
	zip -q -X - - < "$small" | cat > "$out/zip_stdin-small"
fi
rm -rf "$stage"
touch "$out/stamp"
