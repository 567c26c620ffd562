// xz, through liblzma: streams one after another, with the padding between
// them, and many-block streams decoded on every core.
#include <lzma.h>

#include <cstdint>
#include <cstdio>

#include "reader.h"

static lzma_stream stream = LZMA_STREAM_INIT;
// LZMA_RUN while input remains; LZMA_FINISH once the input has ended.
static lzma_action action = LZMA_RUN;

#if LZMA_VERSION >= 50040002
// What threads may take, as xz itself sets it: a quarter of the memory,
// and on a 32-bit build no more than its address space leaves room for.
// Above it the decoder works in one thread, with the same bytes.
static uint64_t threads_memory_limit()
{
	uint64_t limit = lzma_physmem() / 4;
	constexpr uint64_t address_space_share = 1400ULL << 20;
	if (sizeof(void *) == 4 && limit > address_space_share)
		limit = address_space_share;
	return limit > 0 ? limit : 1;
}
#endif

static const char *start()
{
	// LZMA_CONCATENATED: streams one after another are one image, with
	// stream padding between them and after the last; without it the
	// decoder would stop after the first stream.
	// LZMA_TELL_UNSUPPORTED_CHECK: a stream whose check liblzma cannot
	// compute is said so, right after its header, rather than decoded
	// unverified. No memory limit stops decoding: an image needs what it
	// needs.
	constexpr uint32_t flags =
	    LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK;
#if LZMA_VERSION >= 50040002
	// The threaded decoder (liblzma 5.4 and later) decodes the blocks of
	// a many-block stream side by side, one thread per CPU that the
	// process may run on (lzma_cputhreads follows the affinity mask, as
	// taskset and containers set it; 0 where it cannot tell), and its
	// threads go on while a chunk is written. A stream of one block is
	// decoded in one thread all the same.
	lzma_mt threading{};
	threading.flags = flags;
	const uint32_t cpus = lzma_cputhreads();
	threading.threads = cpus > 0 ? cpus : 1;
	threading.memlimit_threading = threads_memory_limit();
	threading.memlimit_stop = UINT64_MAX;
	const lzma_ret started = lzma_stream_decoder_mt(&stream, &threading);
#else
	const lzma_ret started =
	    lzma_stream_decoder(&stream, UINT64_MAX, flags);
#endif
	return started == LZMA_OK ? nullptr : decoder_out_of_memory;
}

// What liblzma's code means, as the message of a failed read. Called right
// after the lzma_code that returned it: only then does lzma_get_check tell
// the check of the stream in hand. liblzma's documented codes are all
// worded, LZMA_FORMAT_ERROR too, though no input makes it here: the
// decoder starts only on xz's magic, and liblzma reports a later stream's
// wrong magic as LZMA_DATA_ERROR.
static const char *fail(lzma_ret code)
{
	static char what[96];
	switch (code) {
	case LZMA_UNSUPPORTED_CHECK:
		snprintf(what, sizeof what,
		    "integrity check type %u is not supported, so the image "
		    "cannot be verified",
		    static_cast<unsigned>(lzma_get_check(&stream)));
		return what;
	case LZMA_FORMAT_ERROR:
		return "not an xz stream";
	case LZMA_DATA_ERROR:
		return "compressed data is corrupt";
	case LZMA_OPTIONS_ERROR:
		return "unsupported options";
	case LZMA_MEM_ERROR:
		return "out of memory";
	default:
		return "internal error";
	}
}

// Takes more input where the last is used up, and tells the decoder to
// finish once the input has ended. False where it cannot be read.
static bool refill()
{
	if (stream.avail_in > 0 || action != LZMA_RUN)
		return true;
	static unsigned char input[source_block];
	const Filled filled = source_read(input, sizeof input);
	if (filled.said == Said::unreadable)
		return false;
	if (filled.length == 0)
		action = LZMA_FINISH;
	stream.next_in = input;
	stream.avail_in = filled.length;
	return true;
}

// The error liblzma gave while the threads were being fed: the next fill
// reports it, after the chunk in hand is written.
static const char *pending;

// With the chunk full, the threaded decoder still takes input: it reads the
// headers of the blocks ahead and hands each block to a thread of its own,
// which goes on decoding it while the chunk is written. It is fed until it
// takes no more: every thread is busy, or the memory they may use is taken.
// A decoder of one thread takes no input without room for its output. A
// failure to read is met again by the next fill, which reports it.
static void feed_threads()
{
	while (action == LZMA_RUN) {
		if (!refill() || action != LZMA_RUN)
			return;
		const size_t before = stream.avail_in;
		// avail_out is 0: this call only takes input.
		const lzma_ret code = lzma_code(&stream, LZMA_RUN);
		if (code != LZMA_OK) {
			pending = fail(code);
			return;
		}
		if (stream.avail_in == before)
			return;
	}
}

static Filled read(unsigned char *buffer, size_t size)
{
	stream.next_out = buffer;
	stream.avail_out = size;
	if (pending != nullptr)
		return {0, Said::corrupt, pending};
	for (;;) {
		if (!refill())
			return {0, Said::unreadable};
		const lzma_ret code = lzma_code(&stream, action);
		const size_t length = size - stream.avail_out;
		if (code == LZMA_STREAM_END)
			return {length, Said::end};
		// Under LZMA_FINISH with the input gone, liblzma says
		// LZMA_BUF_ERROR on the second call in a row that makes no
		// progress: the input ended inside a stream, its index or its
		// footer.
		if (code == LZMA_BUF_ERROR)
			return {length, Said::cut};
		if (code != LZMA_OK)
			return {0, Said::corrupt, fail(code)};
		if (stream.avail_out == 0) {
			feed_threads();
			return {length, Said::more};
		}
	}
}

static void end()
{
	lzma_end(&stream);
}

const Decoder xz_decoder = {FormId::xz, start, read, end};
