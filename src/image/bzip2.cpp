// bzip2, through libbz2: streams one after another; bytes after a stream
// that do not begin another are ignored, as the bzip2 program ignores them.
#include <bzlib.h>

#include <cstring>

#include "forms.h"

static bool recognises(const unsigned char *head, size_t length)
{
	// "BZh", the block size 1 to 9, then the magic of the first block
	// (the digits of pi) or of the end of an empty stream (of its root).
	static const unsigned char block[] = {
	    0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
	static const unsigned char empty[] = {
	    0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
	return length >= 10 && memcmp(head, "BZh", 3) == 0 && head[3] >= '1' &&
	    head[3] <= '9' &&
	    (memcmp(head + 4, block, 6) == 0 ||
		memcmp(head + 4, empty, 6) == 0);
}

static bz_stream stream;
static bool inside_stream = false;
static bool input_ended = false;
// Only a later stream may turn out to be no stream at all: the first was
// recognised by its magic.
static bool first_stream = true;

static bool begin_stream()
{
	stream.bzalloc = nullptr;
	stream.bzfree = nullptr;
	stream.opaque = nullptr;
	// Neither verbose nor small: the fast decoder.
	if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
		form_error("bzip2", "cannot start the decoder: out of memory");
		return false;
	}
	inside_stream = true;
	return true;
}

static bool start()
{
	return begin_stream();
}

// Takes more input where the last is used up. False where it cannot be read.
static bool refill()
{
	if (stream.avail_in > 0 || input_ended)
		return true;
	const unsigned char *bytes = nullptr;
	const long length = source_fill(&bytes);
	if (length < 0)
		return false;
	// BZ2_bzDecompress only reads through next_in.
	stream.next_in =
	    const_cast<char *>(reinterpret_cast<const char *>(bytes));
	stream.avail_in = static_cast<unsigned>(length);
	input_ended = length == 0;
	return true;
}

// One call of the decoder: Said::more while the image goes on.
static Said decode()
{
	const unsigned in_before = stream.avail_in;
	const unsigned out_before = stream.avail_out;
	const int code = BZ2_bzDecompress(&stream);
	if (code == BZ_STREAM_END) {
		// The stream's last byte is consumed, and nothing after it:
		// what is left in next_in begins whatever follows.
		BZ2_bzDecompressEnd(&stream);
		inside_stream = false;
		return Said::more;
	}
	if (code == BZ_DATA_ERROR_MAGIC && !first_stream) {
		// Bytes after a stream that do not begin another: the end.
		BZ2_bzDecompressEnd(&stream);
		inside_stream = false;
		return Said::end;
	}
	if (code != BZ_OK) {
		form_error("bzip2",
		    code == BZ_MEM_ERROR ? "out of memory"
					 : "data integrity error");
		return Said::corrupt;
	}
	const bool progress =
	    stream.avail_in != in_before || stream.avail_out != out_before;
	return !progress && input_ended ? Said::cut : Said::more;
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
			if (!begin_stream())
				return {0, Said::corrupt};
		}
		const Said said = decode();
		if (said == Said::corrupt)
			return {0, said};
		if (said != Said::more)
			return {size - stream.avail_out, said};
	}
	return {size, Said::more};
}

static void end()
{
	if (inside_stream)
		BZ2_bzDecompressEnd(&stream);
}

const Decoder bzip2_decoder = {"bzip2", recognises, start, read, end};
