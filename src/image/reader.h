// The readers that the image is read through, one on top of another: the
// byte source, a form's decoder, an archive's entry. Each fills a buffer
// the same way, and none knows which reader is below it.
#ifndef IMGSPILL_IMAGE_READER_H
#define IMGSPILL_IMAGE_READER_H

#include <zlib.h>

#include <cstddef>

#include "forms.h"

// What one fill of a reader ended with.
enum class Said {
	more,  // the buffer is full (the source: some bytes); more may follow
	end,  // the stream ended well
	cut,  // the input ended inside the stream
	corrupt,  // the data are not what the form allows; what says why
	unreadable,  // the input could not be read; zlib's gzerror says why
	refused,  // a refused form (what names it) follows the form's frames
};

struct Filled {
	size_t length;  // bytes put into the buffer
	Said said;
	// For corrupt, the reader's own text ("compressed data is corrupt"),
	// or nullptr where a reader below said it already; for refused, the
	// form as messages name it ("lz4 data").
	const char *what = nullptr;
};

// Whether a fill failed: the data are corrupt or the input unreadable.
constexpr bool failed(Said said) noexcept
{
	return said == Said::corrupt || said == Said::unreadable;
}

// Fills buffer: all size bytes, unless the stream ends, is cut short, or
// proves corrupt or unreadable on the way.
using Read = Filled (*)(unsigned char *buffer, size_t size);

// The byte source: the input as zlib's gzread gives it, decoded where it is
// gzip and as it is otherwise, from a pipe as from a file: first the head
// that told the form, alone, then the rest. A later fill is short only
// where the input ends, and an empty one is the end; where it seems to end,
// the input is read once more, so that what arrived meanwhile (a download
// still being written) goes on.
void source_start(gzFile input, const unsigned char *head, size_t length);
Filled source_read(unsigned char *buffer, size_t size);
// Where the input is a regular file: moves to offset from its start, and
// returns the new offset, or -1. The head is not handed over again.
long long source_seek(long long offset);
// The offset of the next byte that source_read hands over.
long long source_tell();

// How much of the source a decoder asks for at a time: large enough that
// reading costs little beside decoding, small beside the chunk.
constexpr size_t source_block = size_t{256} * 1024;

// A form decoded by its own project's library, from the byte source.
struct Decoder {
	FormId form;
	// Sets the decoder up: nullptr, or why it cannot.
	const char *(*start)();
	Read read;
	// Frees what the library holds.
	void (*end)();
};
// What a decoder's start says where its library cannot set it up.
constexpr char decoder_out_of_memory[] =
    "cannot start the decoder: out of memory";

extern const Decoder xz_decoder;
extern const Decoder zstd_decoder;
extern const Decoder bzip2_decoder;

#endif
