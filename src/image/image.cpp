// The image: the input through zlib, its form told by its first bytes, and
// the readers its bytes come through, one on top of another: the byte
// source, then the form's decoder where it has one (it reads the source
// itself), then the archive's entry where the bytes are an archive.
#include "image.h"

#include <sys/stat.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "download.h"
#include "entries.h"
#include "reader.h"
#include "unpack.h"

static const Decoder *const decoders[] = {
    &xz_decoder, &zstd_decoder, &bzip2_decoder};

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
// Whether the input is a pipe or a FIFO that has ended before its first
// byte.
static bool nothing_arrived;

// The readers that the image is read through, the lowest first; the last
// is the top, which image_read asks. Each one's form names it in messages.
struct Layer {
	Read read;
	const Form *form;
	// Frees what its library holds: a decoder's, an archive's, whose end
	// is for good. The source has none, and is read on after its end, as
	// a seek moves it back and a file may grow.
	void (*end)();
	bool ended;
};
static Layer layers[2];
static size_t depth;
// Whether the decoded bytes are yet to show whether they hold a tar.
static bool look_for_tar;
// The form inside whose data the image was cut: the first to find it.
static const Form *cut_form;
static char error_text[PATH_MAX + 128];
// What image_error says: a reader's own text, or zlib's for the input,
// which begins with its path.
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
	const Promise promise = promised_form(input_path);
	if (promise.form == nullptr || head_length == 0)
		return;
	if (form_cut(*promise.form, head, head_length))
		refuse_cut(promise.form->named);
	fprintf(stderr,
	    "Error: \"%s\" is named as %s but holds none: it is not a disk "
	    "image.\n",
	    input_path, promise.form->named);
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

static void push(Read read, const Form *form, void (*end)() = nullptr)
{
	layers[depth++] = {read, form, end, false};
}

// One fill of the reader at `at`, as the reader above it or the loop takes
// it: its end, a cut, its failure noted.
static Filled fill(size_t at, unsigned char *buffer, size_t size)
{
	Layer &layer = layers[at];
	if (layer.ended)
		return {0, Said::end};
	const Filled filled = layer.read(buffer, size);
	switch (filled.said) {
	case Said::more:
		break;
	case Said::cut:
		if (cut_form == nullptr)
			cut_form = layer.form;
		layer.ended = layer.end != nullptr;
		break;
	case Said::end:
		layer.ended = layer.end != nullptr;
		break;
	case Said::unreadable:
		failure = gzerror(input, nullptr);
		break;
	case Said::corrupt:
		if (filled.what != nullptr) {
			snprintf(error_text, sizeof error_text, "%s: %s: %s",
			    input_path, layer.form->name, filled.what);
			failure = error_text;
		}
		break;
	case Said::refused:
		refuse(filled.what);
	}
	return filled;
}

// gzip and raw input: the head that told the form (none for gzip), then
// what gzread gives after it, in one fill.
static Filled direct_read(unsigned char *buffer, size_t size)
{
	const size_t from_head = head_length;
	memcpy(buffer, head, from_head);
	head_length = 0;
	Filled filled = source_read(buffer + from_head, size - from_head);
	if (failed(filled.said))
		return filled;
	// A FIFO that another writer opened after its first writer closed.
	if (filled.length > 0)
		nothing_arrived = false;
	// With the head, an end of the source is a short fill: the source's
	// end is not for good, and the next fill says it again.
	filled.length += from_head;
	return filled;
}

// A decoder that could not be set up: its first fill says why.
static const char *start_failure;
static Filled not_started(unsigned char * /*buffer*/, size_t /*size*/)
{
	return {0, Said::corrupt, start_failure};
}

// What an archive reads: the decoded bytes that showed it, then the reader
// below it.
static unsigned char decoded_head[tar_header_size];
static size_t decoded_left;
static Filled archive_below(unsigned char *buffer, size_t size)
{
	if (decoded_left == 0)
		return fill(0, buffer, size);
	memcpy(buffer, decoded_head, decoded_left);
	const Filled filled = {decoded_left, Said::more};
	decoded_left = 0;
	return filled;
}

static void unpack(const Form *archive, long long size,
    const unsigned char *bytes, size_t length)
{
	archive_start(archive, input_path, target_path, size, archive_below,
	    bytes, length);
	push(archive_read, archive, archive_end);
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
	if (gzdirect(input) == 0) {
		source_start(input, nullptr, 0);
		push(direct_read, &form(FormId::gzip));
		look_for_tar = true;
		return;
	}
	// In transparent mode gzread hands over the bytes as they are: the
	// head that tells the other forms apart, all of it unless the input
	// is shorter. It returns 0 only at the input's end: a pipe or a FIFO
	// that ends here has delivered nothing.
	const int length = gzread(input, head, tar_header_size);
	head_length = length > 0 ? static_cast<size_t>(length) : 0;
	nothing_arrived = length == 0 && is_pipe();
	if (const Form *refused = form_of(head, head_length, Does::refuse))
		refuse(refused->named);
	if (const Form *archive = form_of(head, head_length, Does::unpack)) {
		source_start(input, head, head_length);
		push(source_read, nullptr);
		unpack(archive, regular_file_size(), head, head_length);
		return;
	}
	const Form *coded = form_of(head, head_length, Does::decode);
	if (coded == nullptr) {
		read_past_white_space();
		refuse_failed_download();
		source_start(input, nullptr, 0);
		push(direct_read, nullptr);
		return;
	}
	// Every decoded form has its decoder.
	const Decoder *decoder = decoders[0];
	for (const Decoder *each : decoders)
		if (each->form == coded->id)
			// cppcheck-suppress useStlAlgorithm
			decoder = each;
	source_start(input, head, head_length);
	start_failure = decoder->start();
	push(start_failure == nullptr ? decoder->read : not_started, coded,
	    decoder->end);
	look_for_tar = true;
}

// A decoded form's first bytes tell whether it holds a tar archive, whose
// image is then read out of it. Otherwise they begin the image, unless the
// name promises a tar and they end inside the first bytes of a tar header.
static int first_decoded_read(unsigned char *buffer, unsigned size)
{
	const Filled first = fill(0, decoded_head, sizeof decoded_head);
	if (failed(first.said))
		return -1;
	const size_t decoded = first.length;
	const Form *inside = form_of(decoded_head, decoded, Does::unpack);
	if (inside != nullptr && inside->id == FormId::tar) {
		decoded_left = decoded;
		unpack(inside, -1, decoded_head, decoded);
		return image_read(buffer, size);
	}
	const Form &tar = form(FormId::tar);
	if (promised_form(input_path).tar &&
	    form_cut(tar, decoded_head, decoded))
		refuse_cut(tar.named);
	memcpy(buffer, decoded_head, decoded);
	// A short read is the stream's end: the next read says so.
	if (decoded < tar_header_size)
		return static_cast<int>(decoded);
	const Filled rest = fill(0, buffer + decoded, size - decoded);
	return failed(rest.said) ? -1 : static_cast<int>(decoded + rest.length);
}

int image_read(unsigned char *buffer, unsigned size)
{
	if (look_for_tar) {
		look_for_tar = false;
		return first_decoded_read(buffer, size);
	}
	const Filled filled = fill(depth - 1, buffer, size);
	return failed(filled.said) ? -1 : static_cast<int>(filled.length);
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
	if (cut_form != nullptr) {
		// A tar inside gzip that ends early: zlib tells whether the
		// gzip member was cut, as for any gzip image.
		if (layers[0].form == &form(FormId::gzip) &&
		    gzclose(input) != Z_OK)
			return "failed gzclose";
		static char cut_text[64];
		snprintf(cut_text, sizeof cut_text,
		    "Error: the image is cut short inside its %s data.\n",
		    cut_form->name);
		return cut_text;
	}
	for (size_t at = depth; at-- > 0;)
		if (layers[at].end != nullptr)
			layers[at].end();
	// gzclose frees everything behind the handle whatever it returns.
	// It reports Z_BUF_ERROR for a gzip input cut short inside a member
	// (all that could be decompressed is on the target by now) and
	// Z_ERRNO when closing the input's descriptor failed.
	if (gzclose(input) != Z_OK)
		return "failed gzclose";
	return nullptr;
}
