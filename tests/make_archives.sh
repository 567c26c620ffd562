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
	esac
}

have() { command -v "$1" >/dev/null 2>&1; }

# archive ARCHIVER SHAPE: writes OUT/ARCHIVER-SHAPE.
archive() {
	name=$out/$1-$2
	list=$(files "$2")
	cd "$stage"
	case $1 in
	zip) have zip && zip -q -X "$name.zip" $list && mv "$name.zip" "$name" ;;
	zip_stored) have zip && zip -q -X -0 "$name.zip" $list &&
		mv "$name.zip" "$name" ;;
	# Written to a pipe, zip cannot seek back to fill in sizes: every
	# entry is followed by a data descriptor.
	zip_pipe) have zip && zip -q -X - $list | cat > "$name" ;;
	zip_encrypted) have zip && zip -q -X -P secret "$name.zip" $list &&
		mv "$name.zip" "$name" ;;
	zip64 | zip_bzip2 | zip_lzma) have python3 && python3 - "$1" "$name" \
		$list <<'PY' ;;
import sys, zipfile
kind, name, entries = sys.argv[1], sys.argv[2], sys.argv[3:]
method = {"zip64": zipfile.ZIP_DEFLATED, "zip_bzip2": zipfile.ZIP_BZIP2,
          "zip_lzma": zipfile.ZIP_LZMA}[kind]
with zipfile.ZipFile(name, "w", method) as z:
    for entry in entries:
        with open(entry, "rb") as f, \
                z.open(entry, "w", force_zip64=kind == "zip64") as e:
            e.write(f.read())
PY
	7z5 | 7z9) have 7z && 7z a -bd -bso0 -mx=${1#7z} "$name.7z" $list &&
		mv "$name.7z" "$name" ;;
	7z_encrypted) have 7z && 7z a -bd -bso0 -psecret "$name.7z" $list &&
		mv "$name.7z" "$name" ;;
	# -mhe: the list of names is encrypted too.
	7z_encrypted_names) have 7z &&
		7z a -bd -bso0 -psecret -mhe=on "$name.7z" $list &&
		mv "$name.7z" "$name" ;;
	tar_*) format=${1#tar_}
		format=${format%%_*}
		tar --format="$format" --mtime=@0 --owner=0 --group=0 \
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
archive zip_encrypted companions
archive 7z_encrypted companions
archive 7z_encrypted_names companions
# An entry named "-", read from standard input.
if have zip; then
	zip -q -X - - < "$small" | cat > "$out/zip_stdin-small"
fi
rm -rf "$stage"
touch "$out/stamp"
