// The byte source: the input as zlib's gzread hands it over, decoded where
// it is gzip, as it is otherwise (zlib's transparent mode).
#include <cstring>

#include "reader.h"

static gzFile source;
static const unsigned char *pending_head;
static size_t pending_length;

void source_start(gzFile input, const unsigned char *head, size_t length)
{
	source = input;
	pending_head = head;
	pending_length = length;
}

Filled source_read(unsigned char *buffer, size_t size)
{
	if (pending_length > 0) {
		const size_t length =
		    pending_length < size ? pending_length : size;
		memcpy(buffer, pending_head, length);
		pending_head += length;
		pending_length -= length;
		return {length, Said::more};
	}
	// gzread fills the whole request unless the stream ends first (a
	// request this large is read straight into the buffer). It returns 0
	// at the end of the stream, also for an input cut short inside a
	// gzip member (gzclose reports that), and -1 on a failure, with the
	// bytes of the failing call discarded.
	int length = gzread(source, buffer, static_cast<unsigned>(size));
	if (length == 0) {
		// A read that returns 0 is the end only if the read after it
		// returns 0 too. zlib records a cut ("unexpected end of
		// file", which gzclose returns as Z_BUF_ERROR) only when it
		// runs out of input with room left in a request. An input
		// that ends inside a member just as a request is filled (a
		// chunk, or the 16 KiB that the first read of every member
		// but the first goes through) leaves no such room: the next
		// read sees end-of-file with nothing buffered and returns 0
		// without asking the decoder again. gzclearerr makes zlib try
		// the input once more, and forgets a cut it has recorded:
		// mid-member that read finds nothing and records the cut
		// (again); after a complete member, or plain input, it
		// records nothing; and if the input has grown meanwhile (a
		// download or a copy still being written), it returns the
		// rest, which is read on like any other.
		gzclearerr(source);
		length = gzread(source, buffer, static_cast<unsigned>(size));
	}
	if (length < 0)
		return {0, Said::unreadable};
	return {
	    static_cast<size_t>(length), length > 0 ? Said::more : Said::end};
}

// In transparent mode gzseek moves the input's own descriptor (a regular
// file's) for a position from the start or from where it is, and gztell
// says where the next gzread begins; the head, handed over already, is
// behind it.
long long source_seek(long long offset)
{
	pending_length = 0;
	return gzseek(source, static_cast<z_off_t>(offset), SEEK_SET);
}

long long source_tell()
{
	return gztell(source) - static_cast<long long>(pending_length);
}
