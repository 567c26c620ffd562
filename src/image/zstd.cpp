// zstd, through libzstd: frames one after another, skippable frames
// skipped.
// ZSTD_getFrameHeader, which tells a frame's window, is in the part of the
// API that may change between releases; the build's header and library are
// one release.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <cstring>

#include "forms.h"
#include "reader.h"

static ZSTD_DStream *stream;
static ZSTD_inBuffer input = {nullptr, 0, 0};
static bool input_ended = false;
// Whether the last frame begun has not ended yet. ZSTD_decompressStream
// returns 0 only from the call that ends a frame, and something else from a
// call that merely looks at what comes next, so only calls that made
// progress may change it.
static bool inside_frame = true;
// Whether the next byte of input begins a frame, and what is known of the
// frame begun last: its first bytes, as many as a frame's header takes at
// most (enough to tell a refused form), or as the input has held; whether
// its header is not whole in them yet; and its window (0 where its header
// did not tell).
static bool at_frame_start = true;
static unsigned char frame_head[ZSTD_FRAMEHEADERSIZE_MAX];
static_assert(
    sizeof frame_head >= image_head_size, "the bytes that tell a form");
static size_t frame_head_length;
static bool header_wanted = false;
static unsigned long long window;
// Whether any frame has given decoded bytes yet.
static bool decoded_any = false;

static const char *start()
{
	// Windows up to the format's largest that this build can address
	// (2^31 bytes on 64-bit builds, 2^30 on 32-bit ones), as images made
	// with --long=31 have: libzstd's default limit is 2^27. An image
	// needs what it needs.
	stream = ZSTD_createDStream();
	const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
	if (stream == nullptr || ZSTD_isError(ZSTD_initDStream(stream)) ||
	    ZSTD_isError(bounds.error) ||
	    ZSTD_isError(ZSTD_DCtx_setParameter(
		stream, ZSTD_d_windowLogMax, bounds.upperBound)))
		return decoder_out_of_memory;
	return nullptr;
}

// Adds the input in hand to the first bytes of the frame begun last, as
// far as they go, and keeps the frame's window once they hold its header.
static void note_frame_head()
{
	const size_t room = sizeof frame_head - frame_head_length;
	const size_t left = input.size - input.pos;
	const size_t taken = left < room ? left : room;
	memcpy(frame_head + frame_head_length,
	    static_cast<const unsigned char *>(input.src) + input.pos, taken);
	frame_head_length += taken;
	// ZSTD_getFrameHeader returns 0 for a whole header, an error where
	// the bytes begin no frame, and otherwise how many bytes it needs,
	// ZSTD_FRAMEHEADERSIZE_MAX at most.
	ZSTD_frameHeader header;
	const size_t result =
	    ZSTD_getFrameHeader(&header, frame_head, frame_head_length);
	header_wanted = result != 0 && !ZSTD_isError(result);
	window = result == 0 && header.frameType == ZSTD_frame
	    ? header.windowSize
	    : 0;
}

// Before anything is decoded, a frame of a refused form behind skippable
// frames is refused as it is without them, and so is a zip or a 7z, which
// is read only where it begins the input: the form, as messages name it,
// where the frame begun last is one; nullptr otherwise.
static const char *refused_frame()
{
	if (decoded_any)
		return nullptr;
	const Form *refused =
	    form_of(frame_head, frame_head_length, Does::refuse);
	if (refused == nullptr)
		refused = form_of(frame_head, frame_head_length, Does::unpack);
	// A tar is told by a header of 512 bytes, more than a frame's head.
	static_assert(sizeof frame_head < tar_header_size, "no tar here");
	return refused != nullptr ? refused->named : nullptr;
}

// What a failed call of the decoder means.
static Filled fail(size_t result)
{
	const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
	const char *refused = nullptr;
	if (code == ZSTD_error_prefix_unknown &&
	    (refused = refused_frame()) != nullptr)
		return {0, Said::refused, refused};
	if (code == ZSTD_error_memory_allocation && window > 0) {
		constexpr unsigned long long mebibyte = 1ULL << 20;
		static char text[80];
		snprintf(text, sizeof text,
		    "out of memory for the frame's window of %llu MiB",
		    (window + mebibyte - 1) / mebibyte);
		return {0, Said::corrupt, text};
	}
	return {0, Said::corrupt, ZSTD_getErrorName(result)};
}

// Takes the source's next fill as the input in hand.
static Filled next_input()
{
	static unsigned char bytes[source_block];
	const Filled filled = source_read(bytes, sizeof bytes);
	if (filled.said == Said::unreadable)
		return filled;
	input = {bytes, filled.length, 0};
	input_ended = filled.length == 0;
	// While it gathers a frame's header, libzstd takes all the input it
	// is given into a buffer of its own: the header goes on here.
	if (header_wanted)
		note_frame_head();
	return filled;
}

static Filled read(unsigned char *buffer, size_t size)
{
	ZSTD_outBuffer output;
	output.dst = buffer;
	output.size = size;
	output.pos = 0;
	while (output.pos < output.size) {
		if (input.pos == input.size && !input_ended) {
			const Filled filled = next_input();
			if (filled.said == Said::unreadable)
				return filled;
		}
		// Past the input's end the decoder may still hold decoded
		// bytes of an open frame: it is asked until it gives none.
		if (input_ended && !inside_frame)
			return {output.pos, Said::end};
		// Until a call makes progress, a frame's start is noted again
		// before each, from the same bytes.
		if (at_frame_start && input.pos < input.size) {
			frame_head_length = 0;
			note_frame_head();
		}
		const size_t in_before = input.pos;
		const size_t out_before = output.pos;
		const size_t result =
		    ZSTD_decompressStream(stream, &output, &input);
		if (ZSTD_isError(result))
			return fail(result);
		decoded_any = decoded_any || output.pos != out_before;
		const bool progress =
		    input.pos != in_before || output.pos != out_before;
		if (progress) {
			inside_frame = result != 0;
			at_frame_start = result == 0;
		} else if (input_ended) {
			// libzstd 1.4 looks at a frame's magic number only once
			// it holds 5 bytes of the frame, and waits for them: a
			// refused form's magic number alone at the input's end
			// is refused here, as later releases refuse it.
			if (const char *refused = refused_frame())
				return {0, Said::refused, refused};
			return {output.pos, Said::cut};
		}
	}
	return {output.pos, Said::more};
}

static void end()
{
	ZSTD_freeDStream(stream);
}

const Decoder zstd_decoder = {FormId::zstd, start, read, end};
