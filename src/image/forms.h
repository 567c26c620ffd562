// The forms the tool knows, one row each: how messages name it, the file
// names that promise it, how its first bytes tell it, and what the tool does
// with it. Every recogniser, every name check and every message that names a
// form reads this table.
#ifndef IMGSPILL_IMAGE_FORMS_H
#define IMGSPILL_IMAGE_FORMS_H

#include <cstddef>
#include <string_view>

// How many first bytes tell every form apart but tar, which takes a
// header's 512.
constexpr size_t image_head_size = 16;
constexpr size_t tar_header_size = 512;

enum class FormId {
	gzip,
	xz,
	zstd,
	bzip2,
	lz4,
	lzip,
	lzop,
	compress,
	legacy_lzma,
	zip,
	seven_zip,
	tar
};

// What the tool does with a form's bytes.
enum class Does {
	gzip,  // zlib decodes them itself
	decode,  // the decoder of the same FormId (reader.h)
	unpack,  // libarchive reads the archive, and one entry is the image
	refuse,  // status 251: not decoded here
};

// Bytes at an offset; the byte at varies_at, where there is one, may be any
// from low to high.
struct Magic {
	std::string_view bytes;
	size_t offset = 0;
	int varies_at = -1;
	unsigned char low = 0, high = 0;
};

// A zip's end of central directory record, which an empty zip is alone, and
// the marker that begins a zip split into parts.
constexpr std::string_view zip_end_record = "PK\x05\x06";
constexpr std::string_view zip_split_marker = "PK\x07\x08";

struct Form {
	FormId id;
	Does does;
	const char *name;  // in "PATH: xz: ..." and "a zip archive": "xz"
	const char *named;  // as messages name what a file holds: "an xz image"
	Magic magics[3];
	// Where no magic tells the form (legacy lzma, a v7 tar): whether the
	// first bytes begin it.
	bool (*begins)(const unsigned char *head, size_t length);
	// Where a cut inside the form's first bytes is not a strict beginning
	// of a magic at offset 0: whether the bytes are such a cut.
	bool (*cut)(const unsigned char *head, size_t length);
	// The suffixes that promise the form, compared in any case, and those
	// that promise a tar inside it (".tgz").
	const char *suffixes[3];
	const char *tar_suffixes[5];
};

const Form &form(FormId id);

// The first form, in the table's order, among those that the tool does
// with does (or among all, for form_named), that the first bytes begin.
const Form *form_of(const unsigned char *head, size_t length, Does does);
const Form *form_named(const unsigned char *head, size_t length);

// Whether the first bytes, length of them, are a strict beginning of the
// form's first bytes: a download cut before they were whole.
bool form_cut(const Form &row, const unsigned char *head, size_t length);

// The form that a file's name promises by its suffix, and whether it
// promises a tar inside it (".tar", ".tgz", ".tar.xz").
struct Promise {
	const Form *form;  // nullptr: none
	bool tar;
};
Promise promised_form(const char *path);

// What a name that ends as the part of a split file is a part of, by the
// suffix that ends base, base_length bytes long: "xz image", "7z archive",
// "disk image" (.img, .iso), or nullptr. Forms that are refused make none.
const char *split_whole(const char *base, size_t base_length);

// A form's named text without its article: "xz image".
const char *bare_name(const Form &row);

#endif
