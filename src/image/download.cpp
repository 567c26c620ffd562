// What a failed download looks like where an image should be: a web page
// saved under the image's name, or a file whose name promises a form that
// its bytes do not have (cut inside the form's magic, or something else).
#include "download.h"

#include <strings.h>

#include <cstring>

// Whether head, length bytes, could be the first bytes of magic and no more:
// a download cut inside it.
static bool cut_inside(const unsigned char *head, size_t length,
    const char *magic, size_t magic_length)
{
	return length > 0 && length < magic_length &&
	    memcmp(head, magic, length) == 0;
}

static bool cut_gzip(const unsigned char *head, size_t length)
{
	return cut_inside(head, length, "\x1f\x8b", 2);
}

static bool cut_xz(const unsigned char *head, size_t length)
{
	return cut_inside(head, length,
	    "\xfd"
	    "7zXZ\x00",
	    6);
}

// A frame (28 B5 2F FD) or a skippable frame (5? 2A 4D 18).
static bool cut_zstd(const unsigned char *head, size_t length)
{
	return cut_inside(head, length, "\x28\xb5\x2f\xfd", 4) ||
	    (length > 0 && length < 4 && (head[0] & 0xf0) == 0x50 &&
		memcmp(head + 1, "\x2a\x4d\x18", length - 1) == 0);
}

// "BZh", a block size digit, then the magic of a block or of the end.
static bool cut_bzip2(const unsigned char *head, size_t length)
{
	if (length == 0 || length >= 10)
		return false;
	const size_t named = length < 3 ? length : 3;
	if (memcmp(head, "BZh", named) != 0)
		return false;
	if (length <= 3)
		return true;
	if (head[3] < '1' || head[3] > '9')
		return false;
	const size_t rest = length - 4;
	return memcmp(head + 4, "\x31\x41\x59\x26\x53\x59", rest) == 0 ||
	    memcmp(head + 4, "\x17\x72\x45\x38\x50\x90", rest) == 0;
}

static bool cut_zip(const unsigned char *head, size_t length)
{
	return cut_inside(head, length, "PK\x03\x04", 4) ||
	    cut_inside(head, length, "PK\x05\x06", 4) ||
	    cut_inside(head, length, "PK\x07\x08", 4);
}

static bool cut_7z(const unsigned char *head, size_t length)
{
	return cut_inside(head, length, "7z\xbc\xaf\x27\x1c", 6);
}

static bool cut_lz4(const unsigned char *head, size_t length)
{
	return cut_inside(head, length, "\x04\x22\x4d\x18", 4) ||
	    cut_inside(head, length, "\x02\x21\x4c\x18", 4);
}

static bool cut_lzip(const unsigned char *head, size_t length)
{
	return cut_inside(head, length, "LZIP", 4);
}

static bool cut_lzop(const unsigned char *head, size_t length)
{
	return cut_inside(head, length, "\x89LZO\x00\r\n\x1a\n", 9);
}

// The legacy format has no magic: its default header begins 5D 00 and is
// 13 bytes long.
static bool cut_legacy_lzma(const unsigned char *head, size_t length)
{
	return length > 0 && length < 13 && head[0] == 0x5d &&
	    (length < 2 || head[1] == 0x00);
}

static bool cut_compress(const unsigned char *head, size_t length)
{
	return cut_inside(head, length, "\x1f\x9d", 2);
}

const char tar_archive[] = "a tar archive";

// A tar has no magic before offset 257, and a v7 tar none at all: the first
// bytes of a header are told by what may stand in its fields, every one of
// them as far as the bytes reach:
// - the names (of the file, the link, the owner and the group): bytes that
//   are no ASCII control character, then NULs to the field's end;
// - mode, uid, gid, size, modification time, the checksum (which cannot be
//   checked before all 512 bytes are there) and the device numbers: octal
//   digits, spaces and NULs; uid, gid, size and time also base-256 (a first
//   byte 0x80 or 0xff), as GNU tar writes a value too large for octal (the
//   size of an image of 8 GiB or more);
// - the type: NUL, or an ASCII digit or letter;
// - the magic: NULs, as in a v7 header, or "ustar" cut short (a whole
//   "ustar" is a tar's, which is told as one and read);
// - the rest, after the device numbers: NULs, as in a v7 header (GNU tar's
//   writes the ustar fields before it; a ustar header is told by its magic
//   before it gets here).
enum class TarField { text, octal, number, type, magic, zeros };

struct TarFieldAt {
	size_t offset;
	size_t length;
	TarField kind;
};

static const TarFieldAt tar_fields[] = {
    {0, 100, TarField::text},  // name
    {100, 8, TarField::octal},  // mode
    {108, 8, TarField::number},  // uid
    {116, 8, TarField::number},  // gid
    {124, 12, TarField::number},  // size
    {136, 12, TarField::number},  // modification time
    {148, 8, TarField::octal},  // checksum
    {156, 1, TarField::type},  // type
    {157, 100, TarField::text},  // the link's name
    {257, 8, TarField::magic},  // magic and version
    {265, 32, TarField::text},  // owner
    {297, 32, TarField::text},  // group
    {329, 8, TarField::octal},  // device major
    {337, 8, TarField::octal},  // device minor
    {345, 167, TarField::zeros},
};

static bool is_octal(unsigned char c)
{
	return (c >= '0' && c <= '7') || c == ' ' || c == '\0';
}

static bool is_ascii_alnum(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
	    (c >= 'a' && c <= 'z');
}

static bool all_zeros(const unsigned char *bytes, size_t length)
{
	for (size_t i = 0; i < length; i++)
		if (bytes[i] != '\0')
			return false;
	return true;
}

// Whether a field's first length bytes are what its kind allows.
static bool field_fits(const unsigned char *field, size_t length, TarField kind)
{
	switch (kind) {
	case TarField::type:
		return field[0] == '\0' || is_ascii_alnum(field[0]);
	case TarField::magic:
		return all_zeros(field, length) ||
		    cut_inside(field, length, "ustar", 5);
	case TarField::zeros:
		return all_zeros(field, length);
	case TarField::number:
		if (field[0] == 0x80 || field[0] == 0xff)
			return true;
		break;
	case TarField::text: {
		size_t at = 0;
		while (at < length && field[at] >= 0x20 && field[at] != 0x7f)
			at++;
		return all_zeros(field + at, length - at);
	}
	case TarField::octal:
		break;
	}
	for (size_t i = 0; i < length; i++)
		if (!is_octal(field[i]))
			return false;
	return true;
}

bool tar_header_cut(const unsigned char *head, size_t length)
{
	if (length >= 512)
		return false;
	// A name, ended within the bytes: text alone could begin any file.
	size_t name = 0;
	while (name < length && name < 100 && head[name] != '\0')
		name++;
	if (name == 0 || name == length)
		return false;
	for (const TarFieldAt &field : tar_fields) {
		if (field.offset >= length)
			break;
		const size_t reached = length - field.offset < field.length
		    ? length - field.offset
		    : field.length;
		if (!field_fits(head + field.offset, reached, field.kind))
			return false;
	}
	return true;
}

// Where a name promises a tar inside a decoded form, the form comes first: a
// .tbz that holds no bzip2 stream is refused as no bzip2 image. GNU tar's
// names are taken: .taz is gzip's (its .taZ, compress's, is the same name
// in any case, and the cut of either magic the same byte), .tlz legacy
// lzma's. A tar inside a refused form is never looked for: the form's magic
// refuses it.
static const Promise promises[] = {
    {".tar", tar_archive, tar_header_cut, true},
    {".tar.gz", "a gzip image", cut_gzip, true},
    {".tgz", "a gzip image", cut_gzip, true},
    {".taz", "a gzip image", cut_gzip, true},
    {".gz", "a gzip image", cut_gzip, false},
    {".tar.xz", "an xz image", cut_xz, true},
    {".txz", "an xz image", cut_xz, true},
    {".xz", "an xz image", cut_xz, false},
    {".tar.zst", "a zstd image", cut_zstd, true},
    {".tzst", "a zstd image", cut_zstd, true},
    {".zst", "a zstd image", cut_zstd, false},
    {".tar.bz2", "a bzip2 image", cut_bzip2, true},
    {".tbz2", "a bzip2 image", cut_bzip2, true},
    {".tbz", "a bzip2 image", cut_bzip2, true},
    {".tb2", "a bzip2 image", cut_bzip2, true},
    {".tz2", "a bzip2 image", cut_bzip2, true},
    {".bz2", "a bzip2 image", cut_bzip2, false},
    {".zip", "a zip archive", cut_zip, false},
    {".7z", "a 7z archive", cut_7z, false},
    {".lz4", "lz4 data", cut_lz4, false},
    {".lz", "lzip data", cut_lzip, false},
    {".lzo", "lzop data", cut_lzop, false},
    {".tlz", "legacy lzma data", cut_legacy_lzma, false},
    {".lzma", "legacy lzma data", cut_legacy_lzma, false},
    {".z", "compress (.Z) data", cut_compress, false},
};

const Promise *promised_form(const char *path)
{
	const size_t path_length = strlen(path);
	for (const Promise &promise : promises) {
		const size_t length = strlen(promise.suffix);
		// The tool sets no locale: the comparison is ASCII's.
		if (path_length > length &&
		    strcasecmp(path + path_length - length, promise.suffix) ==
			0)
			return &promise;
	}
	return nullptr;
}

// White space as HTML allows it before the first tag, in ASCII.
static bool is_space(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
	    c == '\v';
}

// Whether text, length bytes, begins with tag in any case.
static bool begins_with(
    const unsigned char *text, size_t length, const char *tag)
{
	const size_t tag_length = strlen(tag);
	return length >= tag_length &&
	    strncasecmp(
		reinterpret_cast<const char *>(text), tag, tag_length) == 0;
}

// Where the text begins: after a UTF-8 byte-order mark and white space.
static size_t text_begins(const unsigned char *head, size_t length)
{
	size_t at = 0;
	if (length >= 3 && memcmp(head, "\xef\xbb\xbf", 3) == 0)
		at = 3;
	while (at < length && is_space(head[at]))
		at++;
	return at;
}

bool only_white_space(const unsigned char *head, size_t length)
{
	return text_begins(head, length) == length;
}

bool is_web_page(const unsigned char *head, size_t length)
{
	const size_t at = text_begins(head, length);
	return begins_with(head + at, length - at, "<!DOCTYPE html") ||
	    begins_with(head + at, length - at, "<html");
}
