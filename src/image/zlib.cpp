// gzip, and input in no known form: zlib decodes gzip members one after
// another as one stream, and passes any other input through unchanged.
#include <cstring>

#include "forms.h"

bool gzip_recognises(const unsigned char *head, size_t length)
{
	return length >= 2 && head[0] == 0x1f && head[1] == 0x8b;
}

int zlib_read(gzFile input, const unsigned char *head, size_t head_length,
    unsigned char *buffer, unsigned size)
{
	// The few bytes that told an uncompressed input's form come first.
	const unsigned from_head =
	    head_length < size ? static_cast<unsigned>(head_length) : size;
	memcpy(buffer, head, from_head);

	// gzread fills the whole request unless the stream ends first, so
	// only the last chunk can be short. It returns 0 at the end of the
	// stream, also for an input cut short inside a member (gzclose
	// reports that), and -1 on a failure, with the bytes of the failing
	// call discarded.
	int length = gzread(input, buffer + from_head, size - from_head);
	if (length < 0)
		return length;
	if (length == 0 && from_head == 0) {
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
		// rest, which is the next chunk like any other, whether or not
		// a cut was recorded before.
		gzclearerr(input);
		length = gzread(input, buffer, size);
	}
	return length < 0 ? length : length + static_cast<int>(from_head);
}
