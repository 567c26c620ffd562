// A tar header's first bytes, where no magic tells them: a v7 header by its
// checksum, and a header cut short by what may stand in each field.
#include "tar_header.h"

#include <cstring>

// A v7 tar header has no magic; what tells it is its checksum: the sum of
// the header's 512 bytes, the checksum field counted as spaces, written in
// octal at offset 148. The name must not be empty: a block of zeros is no
// header.
bool is_v7_tar(const unsigned char *head, size_t length)
{
	if (length < 512 || head[0] == '\0')
		return false;
	unsigned long sum = 0;
	for (size_t i = 0; i < 512; i++)
		sum += i >= 148 && i < 156 ? ' ' : head[i];
	size_t at = 148;
	while (at < 156 && head[at] == ' ')
		at++;
	unsigned long stored = 0;
	size_t digits = 0;
	for (; at < 156 && head[at] >= '0' && head[at] <= '7'; at++, digits++)
		stored = stored * 8 + (head[at] - '0');
	// The digits end in a NUL or a space, or fill the field.
	const bool ended = at == 156 || head[at] == '\0' || head[at] == ' ';
	return digits > 0 && ended && stored == sum;
}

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
		    (length < ustar.size() &&
			memcmp(field, ustar.data(), length) == 0);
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
