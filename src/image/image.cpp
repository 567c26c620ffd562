// Telling the image's form from its first bytes, and reading it through
// that form's decoder.
#include "image.h"

#include <sys/stat.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "download.h"
#include "entries.h"
#include "forms.h"

// A form that is not decoded here, by its magic at offset 0. zip and 7z
// archives are read (archive.cpp), with tar, and so are not among them.
struct Refused {
	const char *what;  // as named in the message
	unsigned char magic[9];
	size_t length;
};
static const Refused refused_forms[] = {
    {"lz4 data", {0x04, 0x22, 0x4d, 0x18}, 4},
    {"lz4 data", {0x02, 0x21, 0x4c, 0x18}, 4},  // the legacy frame
    {"lzip data", {'L', 'Z', 'I', 'P'}, 4},
    {"lzop data", {0x89, 'L', 'Z', 'O', 0x00, '\r', '\n', 0x1a, '\n'}, 9},
    {"compress (.Z) data", {0x1f, 0x9d}, 2},
};

// The legacy .lzma format has no magic. What tells it is the header that
// every encoder writes by default: properties 0x5D (lc 3, lp 0, pb 2), a
// dictionary size below 4 GiB whose low bytes are zero, and an
// uncompressed size that is unknown (all ones) or below 2^56.
static bool is_legacy_lzma(const unsigned char *head, size_t length)
{
	if (length < 13 || head[0] != 0x5d || head[1] != 0x00)
		return false;
	bool unknown_size = true;
	for (size_t i = 5; i < 13; i++)
		unknown_size = unknown_size && head[i] == 0xff;
	return unknown_size || head[12] == 0x00;
}

const char *refused_form(const unsigned char *head, size_t length)
{
	for (const Refused &form : refused_forms)
		if (length >= form.length &&
		    memcmp(head, form.magic, form.length) == 0)
			return form.what;
	if (is_legacy_lzma(head, length))
		return "legacy lzma data";
	return nullptr;
}

// An archive ("zip", "7z" or "tar") as messages name it.
static const char *archive_named(const char *archive)
{
	return strcmp(archive, "zip") == 0 ? "a zip archive"
	    : strcmp(archive, "7z") == 0   ? "a 7z archive"
					   : "a tar archive";
}

const char *refused_behind_frames(const unsigned char *head, size_t length)
{
	if (const char *what = refused_form(head, length))
		return what;
	const char *inside = archive_recognises(head, length);
	if (inside == nullptr || strcmp(inside, "tar") == 0)
		return nullptr;
	return archive_named(inside);
}

static const Decoder *const decoders[] = {
    &xz_decoder, &zstd_decoder, &bzip2_decoder};

static const Decoder *decoder_for(const unsigned char *head, size_t length)
{
	for (const Decoder *form : decoders)
		// cppcheck-suppress useStlAlgorithm
		if (form->recognises(head, length))
			return form;
	return nullptr;
}

const char *image_form_named(const unsigned char *head, size_t length)
{
	if (gzip_recognises(head, length))
		return "a gzip image";
	if (xz_decoder.recognises(head, length))
		return "an xz image";
	if (zstd_decoder.recognises(head, length))
		return "a zstd image";
	if (bzip2_decoder.recognises(head, length))
		return "a bzip2 image";
	if (const char *what = refused_form(head, length))
		return what;
	const char *named = archive_recognises(head, length);
	return named != nullptr ? archive_named(named) : nullptr;
}

static const char *input_path;
static const char *target_path;
static gzFile input;
// The first bytes, read to tell a form that zlib passes through: a tar
// header's 512 first, more than the other forms need, then, while they are
// all white space, more, up to this bound, so that a web page is told after
// any white space an error page may begin with.
constexpr unsigned web_page_bound = 64 * 1024;
static unsigned char head[web_page_bound];
static size_t head_length;
// The decoder of the input's form; nullptr for gzip and uncompressed
// input, which zlib reads itself.
static const Decoder *decoder;
// Whether the input is in no form zlib or a decoder reads: an archive's
// bytes, or a raw image.
static bool raw;
// The archive ("zip", "7z" or "tar") whose image is read, or nullptr.
static const char *archive;
static bool archive_ended;
static bool started;
static bool ended;
static bool cut;
// The form inside whose data the image was cut: the first to find it.
static const char *cut_form;
static bool first_read = true;
// Whether the input is a pipe or a FIFO that has ended before its first
// byte.
static bool nothing_arrived;
static char error_text[PATH_MAX + 128];
// What a decoder found behind its own form's frames, where that is refused.
static const char *refused_what;
// What image_error says: a decoder's error_text, or zlib's own text for the
// input, which begins with its path.
static const char *failure = error_text;

[[noreturn]] static void refuse(const char *what)
{
	fprintf(stderr,
	    "Error: \"%s\" holds %s, not a disk image: unpack it first.\n",
	    input_path, what);
	exit(status_not_an_image);
}

// A name's promise that the first bytes, a strict beginning of the form's
// magic (or of a tar header), do not keep: a download cut short.
[[noreturn]] static void refuse_cut(const char *what)
{
	fprintf(stderr,
	    "Error: \"%s\" ends inside the first bytes of %s: the download "
	    "was cut.\n",
	    input_path, what);
	exit(status_input_close_failed);
}

// An input in no known form is written as it is, unless it is plainly the
// wrong file: a web page, or a file whose name promises a form that its
// bytes do not begin. An empty file is an empty image, whatever its name
// (an empty pipe is not: see image_close).
static void refuse_failed_download()
{
	if (is_web_page(head, head_length)) {
		fprintf(stderr,
		    "Error: \"%s\" is a web page, not a disk image: the "
		    "download failed.\n",
		    input_path);
		exit(status_not_an_image);
	}
	const Promise *promise = promised_form(input_path);
	if (promise == nullptr || head_length == 0)
		return;
	if (promise->cut(head, head_length))
		refuse_cut(promise->what);
	fprintf(stderr,
	    "Error: \"%s\" is named as %s but holds none: it is not a disk "
	    "image.\n",
	    input_path, promise->what);
	exit(status_not_an_image);
}

// A regular file's size, for the seeks of an archive that keeps its index
// at its end; -1 for a pipe, a FIFO or a device, which are read front to
// back. The name reaches what gzopen opened: /dev/stdin too.
static long long regular_file_size()
{
	struct stat file;
	if (stat(input_path, &file) != 0 || !S_ISREG(file.st_mode))
		return -1;
	return static_cast<long long>(file.st_size);
}

// Whether the input is a pipe or a FIFO. The name reaches what gzopen
// opened: /dev/stdin, /dev/fd/N and /proc/self/fd/N lead stat to the
// descriptor's own pipe. A socket is never the input: open(2) refuses one
// (ENXIO), through these names too, and so gzopen fails.
static bool is_pipe()
{
	struct stat file;
	return stat(input_path, &file) == 0 && S_ISFIFO(file.st_mode);
}

// Reads on while the head is all white space and the input goes on, a
// header's length at a time, up to the bound.
static void read_past_white_space()
{
	while (head_length % tar_header_size == 0 &&
	    head_length < sizeof head && only_white_space(head, head_length)) {
		const int length =
		    gzread(input, head + head_length, tar_header_size);
		// A failed read is failed again by the first read of the
		// image, which reports it.
		if (length <= 0)
			return;
		head_length += static_cast<size_t>(length);
	}
}

void image_open(const char *program, const char *path, const char *target)
{
	input_path = path;
	target_path = target;
	// Mode "rb" reads gzip members one after another as one stream and
	// passes input without the gzip magic bytes through unchanged.
	input = gzopen(path, "rb");
	if (input == nullptr) {
		fprintf(stderr, "%s: can't gzopen %s\n", program, path);
		exit(status_input_open_failed);
	}
	// gzopen has read nothing yet: a name that says the input is one part
	// of a split archive is refused before any of its bytes are.
	refuse_split_name(path);
	// Right after gzopen, gzdirect looks at the input's first bytes and
	// says whether it is gzip; it is true for an empty input. A read
	// that fails here is recorded, and the first gzread reports it.
	if (gzdirect(input) == 0)
		return;
	// In transparent mode gzread hands over the bytes as they are: the
	// head that tells the other forms apart, all of it unless the input
	// is shorter. It returns 0 only at the input's end: a pipe or a FIFO
	// that ends here has delivered nothing.
	const int length = gzread(input, head, tar_header_size);
	head_length = length > 0 ? static_cast<size_t>(length) : 0;
	nothing_arrived = length == 0 && is_pipe();
	if (const char *what = refused_form(head, head_length))
		refuse(what);
	raw = true;
	archive = archive_recognises(head, head_length);
	if (archive != nullptr) {
		source_start(input, head, head_length);
		const size_t told = head_length;
		head_length = 0;
		archive_start(archive, input_path, target_path,
		    regular_file_size(), nullptr, head, told);
		return;
	}
	decoder = decoder_for(head, head_length);
	if (decoder == nullptr) {
		read_past_white_space();
		refuse_failed_download();
		return;
	}
	raw = false;
	source_start(input, head, head_length);
	head_length = 0;
	started = decoder->start();
}

static void note_cut(const char *form)
{
	if (!cut)
		cut_form = form;
	cut = true;
}

// What one fill of a reader of form says, as image_read returns it; *done
// is set where the reader has no more to give.
static int take(const Filled &filled, const char *form, bool *done)
{
	switch (filled.said) {
	case Said::more:
		break;
	case Said::end:
		*done = true;
		break;
	case Said::cut:
		*done = true;
		note_cut(form);
		break;
	case Said::unreadable:
		failure = gzerror(input, nullptr);
		return -1;
	case Said::corrupt:
		return -1;
	case Said::refused:
		refuse(refused_what);
	}
	return static_cast<int>(filled.length);
}

static int decoder_read(unsigned char *buffer, unsigned size)
{
	if (!started)
		return -1;
	if (ended)
		return 0;
	return take(decoder->read(buffer, size), decoder->name, &ended);
}

void form_refused(const char *what)
{
	refused_what = what;
}

void form_error(const char *form, const char *what)
{
	snprintf(error_text, sizeof error_text, "%s: %s: %s", input_path, form,
	    what);
}

// The bytes of the input's form as zlib or its decoder give them.
static int stream_read(unsigned char *buffer, unsigned size)
{
	if (decoder != nullptr)
		return decoder_read(buffer, size);
	const int length = zlib_read(input, head, head_length, buffer, size);
	head_length = 0;
	if (length < 0)
		failure = gzerror(input, nullptr);
	// A FIFO that another writer opened after its first writer closed.
	if (length > 0)
		nothing_arrived = false;
	return length;
}

static int archive_image_read(unsigned char *buffer, unsigned size)
{
	if (archive_ended)
		return 0;
	return take(archive_read(buffer, size), archive, &archive_ended);
}

// A decoded form's first bytes tell whether it holds a tar archive, whose
// image is then read out of it. Otherwise they begin the image, unless the
// name promises a tar and they end inside the first bytes of a tar header.
static int first_decoded_read(unsigned char *buffer, unsigned size)
{
	// Not head: the decoders may still be reading their input from it.
	static unsigned char decoded_head[tar_header_size];
	const int length = stream_read(decoded_head, sizeof decoded_head);
	if (length < 0)
		return length;
	const size_t decoded = static_cast<size_t>(length);
	const char *inside = archive_recognises(decoded_head, decoded);
	if (inside != nullptr && strcmp(inside, "tar") == 0) {
		archive = inside;
		archive_start(archive, input_path, target_path, -1, stream_read,
		    decoded_head, decoded);
		return archive_image_read(buffer, size);
	}
	const Promise *promise = promised_form(input_path);
	if (promise != nullptr && promise->tar &&
	    tar_header_cut(decoded_head, decoded))
		refuse_cut(tar_archive);
	memcpy(buffer, decoded_head, decoded);
	// A short read is the stream's end: the next read says so.
	if (decoded < tar_header_size)
		return length;
	const int rest =
	    stream_read(buffer + length, size - static_cast<unsigned>(length));
	return rest < 0 ? rest : length + rest;
}

int image_read(unsigned char *buffer, unsigned size)
{
	if (archive != nullptr)
		return archive_image_read(buffer, size);
	if (first_read && !raw) {
		first_read = false;
		return first_decoded_read(buffer, size);
	}
	return stream_read(buffer, size);
}

const char *image_error()
{
	return failure;
}

const char *image_close()
{
	if (nothing_arrived) {
		static char nothing_text[PATH_MAX + 128];
		snprintf(nothing_text, sizeof nothing_text,
		    "Error: no byte arrived through \"%s\": the program that "
		    "feeds it failed, or the download stopped before its first "
		    "byte.\n",
		    input_path);
		return nothing_text;
	}
	if (cut) {
		// A tar inside gzip that ends early: zlib tells whether the
		// gzip member was cut, as for any gzip image.
		if (decoder == nullptr && !raw && gzclose(input) != Z_OK)
			return "failed gzclose";
		static char cut_text[64];
		snprintf(cut_text, sizeof cut_text,
		    "Error: the image is cut short inside its %s data.\n",
		    cut_form);
		return cut_text;
	}
	if (archive != nullptr)
		archive_end();
	if (decoder != nullptr)
		decoder->end();
	// gzclose frees everything behind the handle whatever it returns.
	// It reports Z_BUF_ERROR for a gzip input cut short inside a member
	// (all that could be decompressed is on the target by now) and
	// Z_ERRNO when closing the input's descriptor failed.
	if (gzclose(input) != Z_OK)
		return "failed gzclose";
	return nullptr;
}
