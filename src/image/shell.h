// Names as the commands that messages print must write them for the shell,
// and as the messages themselves show them.
#ifndef IMGSPILL_IMAGE_SHELL_H
#define IMGSPILL_IMAGE_SHELL_H

#include <cstddef>

// The characters of a name that a program reads as a pattern, each of which
// it takes as itself after a backslash.
struct Pattern {
	const char *specials;  // "[]*?\\", or "" for a program that takes none
	bool leading_dash;  // a "-" at the start escaped too (an option else)
};
constexpr Pattern no_pattern = {"", false};

// Writes name into text, size bytes, so that the shell hands it on as it is:
// bare where every byte is plain, in single quotes otherwise, and in the
// $'...' form, as bash's printf %q writes it, where it holds a control
// character (ASCII's, DEL, a C1 control in UTF-8) or a byte that begins no
// UTF-8 character, which is then never written raw. Pattern characters get
// their backslash first. Returns text, or nullptr where it does not fit: a
// command is never cut into another.
const char *shell_quoted(
    const char *name, Pattern pattern, char *text, size_t size);

// How messages show a name: in double quotes, as it is, or in the $'...'
// form where it holds a control character or a stray byte, so that none
// reaches the terminal raw. Where it does not fit, its beginning, then
// "...". size is 8 or more.
const char *shown(const char *name, char *text, size_t size);

// The room that any name shorter than PATH_MAX takes in either form, with
// every pattern character escaped.
constexpr size_t quoted_size(size_t name_size) noexcept
{
	return 4 * name_size + 8;
}

#endif
