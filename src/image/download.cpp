// What a failed download looks like where an image should be: a web page
// saved under the image's name.
#include "download.h"

#include <strings.h>

#include <cstring>

// White space as HTML allows it before the first tag, in ASCII.
static bool is_space(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
	    c == '\v';
}

// Whether text, length bytes, begins with tag in any case.
static bool begins_with(
    const unsigned char *text, size_t length, const char *tag)
{
	const size_t tag_length = strlen(tag);
	return length >= tag_length &&
	    strncasecmp(
		reinterpret_cast<const char *>(text), tag, tag_length) == 0;
}

// Where the text begins: after a UTF-8 byte-order mark and white space.
static size_t text_begins(const unsigned char *head, size_t length)
{
	size_t at = 0;
	if (length >= 3 && memcmp(head, "\xef\xbb\xbf", 3) == 0)
		at = 3;
	while (at < length && is_space(head[at]))
		at++;
	return at;
}

bool only_white_space(const unsigned char *head, size_t length)
{
	return text_begins(head, length) == length;
}

bool is_web_page(const unsigned char *head, size_t length)
{
	const size_t at = text_begins(head, length);
	return begins_with(head + at, length - at, "<!DOCTYPE html") ||
	    begins_with(head + at, length - at, "<html");
}
