// bzip2, through libbz2: streams one after another; bytes after a stream
// that do not begin another are ignored, as the bzip2 program ignores them.
#include <bzlib.h>

#include "reader.h"

static bz_stream stream;
static bool inside_stream = false;
static bool input_ended = false;
// Only a later stream may turn out to be no stream at all: the first was
// recognised by its magic.
static bool first_stream = true;

static const char *begin_stream()
{
	stream.bzalloc = nullptr;
	stream.bzfree = nullptr;
	stream.opaque = nullptr;
	// Neither verbose nor small: the fast decoder.
	if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
		return decoder_out_of_memory;
	inside_stream = true;
	return nullptr;
}

// Takes more input where the last is used up. False where it cannot be read.
static bool refill()
{
	if (stream.avail_in > 0 || input_ended)
		return true;
	static unsigned char bytes[source_block];
	const Filled filled = source_read(bytes, sizeof bytes);
	if (filled.said == Said::unreadable)
		return false;
	stream.next_in = reinterpret_cast<char *>(bytes);
	stream.avail_in = static_cast<unsigned>(filled.length);
	input_ended = filled.length == 0;
	return true;
}

// One call of the decoder: Said::more while the image goes on.
static Filled decode()
{
	const unsigned in_before = stream.avail_in;
	const unsigned out_before = stream.avail_out;
	const int code = BZ2_bzDecompress(&stream);
	if (code == BZ_STREAM_END) {
		// The stream's last byte is consumed, and nothing after it:
		// what is left in next_in begins whatever follows.
		BZ2_bzDecompressEnd(&stream);
		inside_stream = false;
		return {0, Said::more};
	}
	if (code == BZ_DATA_ERROR_MAGIC && !first_stream) {
		// Bytes after a stream that do not begin another: the end.
		BZ2_bzDecompressEnd(&stream);
		inside_stream = false;
		return {0, Said::end};
	}
	if (code != BZ_OK)
		return {0, Said::corrupt,
		    code == BZ_MEM_ERROR ? "out of memory"
					 : "data integrity error"};
	const bool progress =
	    stream.avail_in != in_before || stream.avail_out != out_before;
	return {0, !progress && input_ended ? Said::cut : Said::more};
}

static Filled read(unsigned char *buffer, size_t size)
{
	// libbz2 counts in unsigned ints; a chunk fits.
	stream.next_out = reinterpret_cast<char *>(buffer);
	stream.avail_out = static_cast<unsigned>(size);
	while (stream.avail_out > 0) {
		if (!refill())
			return {0, Said::unreadable};
		if (!inside_stream) {
			if (stream.avail_in == 0)
				return {size - stream.avail_out, Said::end};
			first_stream = false;
			if (const char *why = begin_stream())
				return {0, Said::corrupt, why};
		}
		const Filled step = decode();
		if (step.said == Said::corrupt)
			return step;
		if (step.said != Said::more)
			return {size - stream.avail_out, step.said};
	}
	return {size, Said::more};
}

static void end()
{
	if (inside_stream)
		BZ2_bzDecompressEnd(&stream);
}

const Decoder bzip2_decoder = {FormId::bzip2, begin_stream, read, end};
