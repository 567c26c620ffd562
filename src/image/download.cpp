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

static const Promise promises[] = {
    {".gz", "a gzip image", cut_gzip},
    {".tgz", "a gzip image", cut_gzip},
    {".xz", "an xz image", cut_xz},
    {".txz", "an xz image", cut_xz},
    {".zst", "a zstd image", cut_zstd},
    {".tzst", "a zstd image", cut_zstd},
    {".bz2", "a bzip2 image", cut_bzip2},
    {".tbz2", "a bzip2 image", cut_bzip2},
    {".zip", "a zip archive", cut_zip},
    {".7z", "a 7z archive", cut_7z},
    {".lz4", "lz4 data", cut_lz4},
    {".lz", "lzip data", cut_lzip},
    {".lzo", "lzop data", cut_lzop},
    {".lzma", "legacy lzma data", cut_legacy_lzma},
    {".z", "compress (.Z) data", cut_compress},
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

bool is_web_page(const unsigned char *head, size_t length)
{
	size_t at = 0;
	if (length >= 3 && memcmp(head, "\xef\xbb\xbf", 3) == 0)
		at = 3;
	while (at < length && is_space(head[at]))
		at++;
	return begins_with(head + at, length - at, "<!DOCTYPE html") ||
	    begins_with(head + at, length - at, "<html");
}
