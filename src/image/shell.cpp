// Names as the commands that messages print must write them for the shell,
// and as the messages show them.
#include "shell.h"

#include <cstdio>
#include <cstring>

// How many bytes at s make one character that a terminal shows as it is:
// printable ASCII, or a valid UTF-8 sequence that is no C1 control. 0 where
// the byte at s is a control character (ASCII's, DEL, a C1 control in
// UTF-8) or begins no valid UTF-8 sequence, which a terminal may take for
// a control of its own. The tool sets no locale: this is UTF-8's rule.
static size_t shown_length(const char *text)
{
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	if (s[0] >= 0x20 && s[0] < 0x7f)
		return 1;
	if (s[0] < 0xc2 || s[0] > 0xf4)
		return 0;
	const size_t length = s[0] < 0xe0 ? 2 : s[0] < 0xf0 ? 3 : 4;
	// A NUL ends the name before a byte beyond it is read.
	for (size_t i = 1; i < length; i++)
		if ((s[i] & 0xc0) != 0x80)
			return 0;
	// C1 controls; overlong forms, surrogates and beyond U+10FFFF.
	if ((s[0] == 0xc2 && s[1] < 0xa0) || (s[0] == 0xe0 && s[1] < 0xa0) ||
	    (s[0] == 0xed && s[1] >= 0xa0) || (s[0] == 0xf0 && s[1] < 0x90) ||
	    (s[0] == 0xf4 && s[1] >= 0x90))
		return 0;
	return length;
}

static bool holds_control(const char *name)
{
	for (const char *c = name; *c != '\0';) {
		const size_t length = shown_length(c);
		if (length == 0)
			return true;
		c += length;
	}
	return false;
}

// Bytes written one after another into a buffer of size bytes; once one
// does not fit, the text is marked as not whole, and nothing more is
// written.
struct Text {
	char *bytes;
	size_t size;
	size_t at;
	bool whole;
	void put(const char *s, size_t n)
	{
		if (!whole || n >= size - at) {
			whole = false;
			return;
		}
		memcpy(bytes + at, s, n);
		at += n;
		bytes[at] = '\0';
	}
	void put(const char *s) { put(s, strlen(s)); }
};

// One byte inside $'...', as bash's printf %q writes it.
static void put_escaped(Text *text, unsigned char c)
{
	static const unsigned char named[][2] = {{'\a', 'a'}, {'\b', 'b'},
	    {'\t', 't'}, {'\n', 'n'}, {'\v', 'v'}, {'\f', 'f'}, {'\r', 'r'},
	    {033, 'E'}, {'\\', '\\'}, {'\'', '\''}};
	for (const auto &pair : named) {
		if (pair[0] != c)
			continue;
		const char escaped[2] = {'\\', static_cast<char>(pair[1])};
		text->put(escaped, 2);
		return;
	}
	char one[5] = {static_cast<char>(c)};
	if (c < 0x20 || c >= 0x7f)
		snprintf(one, sizeof one, "\\%03o", c);
	text->put(one, strlen(one));
}

static bool is_special(const char *name, const char *c, Pattern pattern)
{
	return (*c != '\0' && strchr(pattern.specials, *c) != nullptr) ||
	    (pattern.leading_dash && c == name && *c == '-');
}

// name between the quotes: in $'...' where it holds a control character
// (each such byte escaped), else in '...'; pattern characters after a
// backslash.
static void put_quoted(
    Text *out, const char *name, Pattern pattern, bool control)
{
	for (const char *c = name; *c != '\0';) {
		const size_t length = shown_length(c);
		if (is_special(name, c, pattern))
			out->put(control ? "\\\\" : "\\");
		if (control && length <= 1)
			put_escaped(out, static_cast<unsigned char>(*c));
		else if (*c == '\'')
			out->put("'\\''");
		else
			out->put(c, length);
		c += length > 0 ? length : 1;
	}
}

const char *shell_quoted(
    const char *name, Pattern pattern, char *text, size_t size)
{
	Text out = {text, size, 0, size > 0};
	if (size > 0)
		text[0] = '\0';
	bool plain = name[0] != '\0';
	for (const char *c = name; *c != '\0' && plain; c++)
		plain = !is_special(name, c, pattern) &&
		    strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
			   "opqrstuvwxyz0123456789._/+-:=@,",
			*c) != nullptr;
	if (plain) {
		out.put(name);
		return out.whole ? text : nullptr;
	}
	const bool control = holds_control(name);
	out.put(control ? "$'" : "'");
	put_quoted(&out, name, pattern, control);
	out.put("'");
	return out.whole ? text : nullptr;
}

const char *shown(const char *name, char *text, size_t size)
{
	if (holds_control(name)) {
		if (shell_quoted(name, no_pattern, text, size) == text)
			return text;
		// Too long for its room: as much as fits, then "...".
		Text out = {text, size - 4, 0, true};
		out.put("$'");
		put_quoted(&out, name, no_pattern, true);
		memcpy(text + out.at, "...", 4);
		return text;
	}
	if (snprintf(text, size, "\"%s\"", name) >= static_cast<int>(size))
		memcpy(text + size - 5, "\"...", 5);
	return text;
}
