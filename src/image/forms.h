// Between the image and its forms: each form's recogniser of the first
// bytes and its reader, and the byte source that every decoder reads the
// compressed input from.
#ifndef IMGSPILL_IMAGE_FORMS_H
#define IMGSPILL_IMAGE_FORMS_H

#include <zlib.h>

#include <cstddef>

// What one fill of a reader ended with.
enum class Said {
	more,  // the buffer is full; more may follow
	end,  // the stream ended well
	cut,  // the input ended inside the stream
	corrupt,  // the data are not what the form allows; see form_error
	unreadable,  // the input could not be read; zlib's gzerror says why
	refused,  // a refused form follows; see form_refused
};

struct Filled {
	size_t length;  // bytes put into the buffer
	Said said;
};

// The byte source. Input that is not gzip reaches the decoders through
// zlib's transparent mode, which hands over a file's bytes unchanged, from
// a pipe as from a file: first the head that told the form, then the rest.
void source_start(gzFile input, const unsigned char *head, size_t length);
// Points *bytes at the next compressed bytes and returns their count: 0
// once the input has ended, -1 where it cannot be read. Where the input
// seems to end, it is read once more, so that what arrived meanwhile (a
// download still being written) decodes on.
long source_fill(const unsigned char **bytes);
// Where the input is a regular file: moves to offset from its start, and
// returns the new offset, or -1. The head is not handed over again.
long long source_seek(long long offset);
// The offset of the next byte that source_fill hands over.
long long source_tell();

// The form that the first bytes begin, of those that are refused (as named
// in messages: "lz4 data"), or nullptr.
const char *refused_form(const unsigned char *head, size_t length);
// The same, and a zip or 7z archive, which is read only where it begins the
// input: behind a form's own frames (zstd's skippable frames) it is refused.
const char *refused_behind_frames(const unsigned char *head, size_t length);
// Where a decoder says that what follows its own frames is a refused form,
// before it has decoded anything.
void form_refused(const char *what);

// Where a decoder says what was wrong with its data: the text of
// gzerror's kind, "PATH: FORM: WHAT".
void form_error(const char *form, const char *what);

// gzip, and input in no known form, which zlib passes through unchanged:
// both are read straight from the gzip read handle.
bool gzip_recognises(const unsigned char *head, size_t length);
// Fills buffer as gzread does, the given head bytes first; reads once more
// where the input seems to end. Returns the count, 0 at the end, or -1.
int zlib_read(gzFile input, const unsigned char *head, size_t head_length,
    unsigned char *buffer, unsigned size);

// A form decoded by its own project's library, from the byte source.
struct Decoder {
	const char *name;  // as the form is named in messages: "xz"
	bool (*recognises)(const unsigned char *head, size_t length);
	// Sets the decoder up; false, with form_error called, if it cannot.
	bool (*start)();
	// Fills buffer: all size bytes, unless the stream ends, is cut short,
	// or proves corrupt or unreadable on the way.
	Filled (*read)(unsigned char *buffer, size_t size);
	// Frees what the library holds.
	void (*end)();
};
extern const Decoder xz_decoder;
extern const Decoder zstd_decoder;
extern const Decoder bzip2_decoder;

// zip, 7z and tar archives: the archive that the first bytes begin ("zip",
// "7z" or "tar"), or nullptr. A tar is told by its first header: "ustar" at
// 257, or a v7 header's checksum.
const char *archive_recognises(const unsigned char *head, size_t length);
// Opens the archive and finds its image. The raw input comes from the byte
// source, whose head is head; size is the input's where it is a regular file
// (its entries are then listed first), and -1 otherwise. A tar inside a
// decoded form comes from read (as image_read), head its first bytes.
// An archive that holds no image, or several, or a part of one that cannot
// be read here, ends the process with its message and status.
void archive_start(const char *form, const char *path, const char *target,
    long long size, int (*read)(unsigned char *buffer, unsigned size),
    const unsigned char *head, size_t head_length);
// Fills buffer with the image's next bytes, as a decoder's read does.
Filled archive_read(unsigned char *buffer, size_t size);
void archive_end();

#endif
