// Names as the commands that messages print must write them for the shell,
// and as the messages show them.
#include "shell.h"

#include <cstdio>
#include <cstring>

// The tool sets no locale: a control character is one of ASCII's.
static bool is_control(unsigned char c)
{
	return c < 0x20 || c == 0x7f;
}

static bool holds_control(const char *name)
{
	for (const char *c = name; *c != '\0'; c++)
		if (is_control(static_cast<unsigned char>(*c)))
			return true;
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
	if (is_control(c))
		snprintf(one, sizeof one, "\\%03o", c);
	text->put(one, strlen(one));
}

static bool is_special(const char *name, const char *c, Pattern pattern)
{
	return (*c != '\0' && strchr(pattern.specials, *c) != nullptr) ||
	    (pattern.leading_dash && c == name && *c == '-');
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
	for (const char *c = name; *c != '\0'; c++) {
		if (is_special(name, c, pattern))
			out.put(control ? "\\\\" : "\\");
		if (control)
			put_escaped(&out, static_cast<unsigned char>(*c));
		else if (*c == '\'')
			out.put("'\\''");
		else
			out.put(c, 1);
	}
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
		for (const char *c = name; *c != '\0' && out.whole; c++)
			put_escaped(&out, static_cast<unsigned char>(*c));
		memcpy(text + out.at, "...", 4);
		return text;
	}
	if (snprintf(text, size, "\"%s\"", name) >= static_cast<int>(size))
		memcpy(text + size - 5, "\"...", 5);
	return text;
}
