// zstd, through libzstd: frames one after another, skippable frames
// skipped.
#include <zstd.h>

#include "forms.h"

static bool recognises(const unsigned char *head, size_t length)
{
	if (length < 4)
		return false;
	// A frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F),
	// both little-endian.
	const bool frame = head[0] == 0x28 && head[1] == 0xb5 &&
	    head[2] == 0x2f && head[3] == 0xfd;
	const bool skippable = (head[0] & 0xf0) == 0x50 && head[1] == 0x2a &&
	    head[2] == 0x4d && head[3] == 0x18;
	return frame || skippable;
}

static ZSTD_DStream *stream;
static ZSTD_inBuffer input = {nullptr, 0, 0};
static bool input_ended = false;
// Whether the last frame begun has not ended yet. ZSTD_decompressStream
// returns 0 only from the call that ends a frame, and something else from a
// call that merely looks at what comes next, so only calls that made
// progress may change it.
static bool inside_frame = true;

static bool start()
{
	// Frames whose window is larger than the default limit of 2^27
	// bytes (made with --long=28 and more) are refused, as the zstd
	// program refuses them by default.
	stream = ZSTD_createDStream();
	if (stream == nullptr || ZSTD_isError(ZSTD_initDStream(stream))) {
		form_error("zstd", "cannot start the decoder: out of memory");
		return false;
	}
	return true;
}

static Filled read(unsigned char *buffer, size_t size)
{
	ZSTD_outBuffer output;
	output.dst = buffer;
	output.size = size;
	output.pos = 0;
	while (output.pos < output.size) {
		if (input.pos == input.size && !input_ended) {
			const void *bytes = nullptr;
			const long length = source_fill(
			    reinterpret_cast<const unsigned char **>(&bytes));
			if (length < 0)
				return {0, Said::unreadable};
			input = {bytes, static_cast<size_t>(length), 0};
			input_ended = length == 0;
		}
		// Past the input's end the decoder may still hold decoded
		// bytes of an open frame: it is asked until it gives none.
		if (input_ended && !inside_frame)
			return {output.pos, Said::end};
		const size_t in_before = input.pos;
		const size_t out_before = output.pos;
		const size_t result =
		    ZSTD_decompressStream(stream, &output, &input);
		if (ZSTD_isError(result)) {
			form_error("zstd", ZSTD_getErrorName(result));
			return {0, Said::corrupt};
		}
		const bool progress =
		    input.pos != in_before || output.pos != out_before;
		if (progress)
			inside_frame = result != 0;
		else if (input_ended)
			return {output.pos, Said::cut};
	}
	return {output.pos, Said::more};
}

static void end()
{
	ZSTD_freeDStream(stream);
}

const Decoder zstd_decoder = {"zstd", recognises, start, read, end};
