// The byte source of the decoders: the input's bytes as zlib's transparent
// mode hands them over.
#include <zlib.h>

#include <cstddef>

#include "forms.h"

// Large enough that reading costs little beside decoding, small beside the
// chunk: the decoders take their input from here.
constexpr unsigned input_buffer_size = 256 * 1024;
static unsigned char input_buffer[input_buffer_size];

static gzFile source;
static const unsigned char *pending_head;
static size_t pending_length;

void source_start(gzFile input, const unsigned char *head, size_t length)
{
	source = input;
	pending_head = head;
	pending_length = length;
}

long source_fill(const unsigned char **bytes)
{
	if (pending_length > 0) {
		*bytes = pending_head;
		const size_t length = pending_length;
		pending_length = 0;
		return static_cast<long>(length);
	}
	// In transparent mode gzread hands over the file's bytes as they
	// are, the whole request unless the input ends first, and a request
	// this large is read straight into the buffer. It returns 0 at the
	// end of the input and -1 when reading fails. gzclearerr makes zlib
	// try the input once more: a file still being written may have grown.
	*bytes = input_buffer;
	int length = gzread(source, input_buffer, input_buffer_size);
	if (length == 0) {
		gzclearerr(source);
		length = gzread(source, input_buffer, input_buffer_size);
	}
	return length;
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
